// Skills served by MCP servers as "skill://" resources: for every connected
// server that offers resources, each listed resource whose URI begins with
// "skill://" is read and becomes the skill "<server>:<path with / as :>".
// A failed listing skips the server ("failed to list mcp resources"), a
// failed read the resource ("failed to read mcp resource"); both are
// warnings of target `quro_skills`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quro_skills/loader.h"

namespace quro::skills {

// "docs" and "skill://team/review" give "docs:team:review".
std::string uri_to_skill_name(std::string_view server, std::string_view uri);

base::Task<std::vector<LoadedSkill>> load_mcp_skills(
    std::shared_ptr<const mcp::McpManager> manager);

}  // namespace quro::skills
