// The skills of a conversation: the "skills" list of its extra document,
// chosen once at creation (the enabled names plus the automatically
// injected ones that are not excluded), linked into a fresh auto workspace
// where the agent's command-line tool looks for skills, and filled in on
// read for conversations stored without it.
//
//   // creation, after the workspace and the preset assistant:
//   auto skills = co_await take_initial_skills(extra, snapshot_or_null, resolver);
//   if (settled.auto_workspace)
//     co_await link_initial_skills(resolver, agent_metadata_repo, type, extra, id,
//                                  *settled.auto_workspace, skills);
//   extra["skills"] = skills;
//
// Skill names are compared byte for byte; nothing here checks that a named
// skill exists and nothing here fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_common/enums.h"
#include "quroui_conversation/collaborators.h"
#include "quroui_db/models/conversation.h"
#include "quroui_db/repository/agent_metadata_repository.h"

namespace quroui::conversation {

// Takes `keys` out of an object `extra` in order and answers the first
// usable list (a JSON array of strings only), in array order with its
// duplicates and empty strings. A key that is absent or unusable is
// removed and the next one tried; the keys after the one that answered are
// left in place. Empty when none answers or `extra` is not an object.
std::vector<std::string> take_string_array(base::Json& extra,
                                           std::initializer_list<std::string_view> keys);

// `first` (as it is, duplicates included) followed by each element of
// `second` that is not already in the result.
std::vector<std::string> merge_string_lists(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second);

// The initial skills: the automatically injected names that are not
// excluded, together with every enabled name (exclusions never remove an
// enabled name), without duplicates, in ascending byte order.
std::vector<std::string> compute_initial_skills(const std::vector<std::string>& auto_inject,
                                                const std::vector<std::string>& enabled,
                                                const std::vector<std::string>& excluded);

// The read repair of a stored `extra`. Anything but an object: false, and
// nothing changes. Otherwise removes "enabled_skills" and
// "exclude_builtin_skills" (usable lists or empty ones) and "loaded_skills";
// when "skills" is missing (null counts as present) stores
// compute_initial_skills of `auto_inject` and the two lists and answers
// true; else answers whether a removed list was non-empty or
// "loaded_skills" was there. "preset_enabled_skills" and
// "exclude_auto_inject_skills" are not touched.
bool backfill_skills_if_missing(base::Json& extra, const std::vector<std::string>& auto_inject);

// The skill step of creation, up to the choice: takes the enabled list
// ("preset_enabled_skills", else "enabled_skills") and the excluded list
// ("exclude_auto_inject_skills", else "exclude_builtin_skills") out of an
// object `extra` and removes "loaded_skills"; with an assistant snapshot,
// its skill_ids and disabled_builtin_skill_ids go first
// (merge_string_lists); asks `resolver` for the automatically injected
// names (none without a resolver) and answers compute_initial_skills.
// "skills" is not written. `extra` and `snapshot` must stay valid until the
// task completes.
base::Task<std::vector<std::string>> take_initial_skills(
    base::Json& extra, const db::models::AssistantSnapshot* snapshot, SkillResolver* resolver);

// The directories, relative to a workspace, where the agent of `backend`
// looks for skills: the `native_skills_dirs` JSON array of strings of the
// catalogue's built-in row for that backend (possibly empty). None unless
// `type` is acp and `backend` (the extra's "backend" value, nullptr when
// absent) is a non-empty JSON string; none as well for a lookup error (not
// logged), no row, a NULL column or a value that is not an array of
// strings.
base::Task<std::optional<std::vector<std::string>>> native_skills_dirs(
    db::IAgentMetadataRepository& agent_metadata_repo, common::AgentType type,
    const base::Json* backend);

// The link step of creation, for the auto workspace made by this creation
// only (a custom workspace never receives links). Does nothing unless
// `skills` is not empty, native_skills_dirs answers a list and
// resolver.resolve_skills(skills) finds at least one skill; then
// link_workspace_skills(workspace, dirs, resolved) and the DEBUG line
// "wired skill symlinks into workspace" (conversation_id, workspace,
// links). Answers the number of links made, or none when it did not link.
// Never fails. The references must stay valid until the task completes.
base::Task<std::optional<std::size_t>> link_initial_skills(
    SkillResolver* resolver, db::IAgentMetadataRepository& agent_metadata_repo,
    common::AgentType type, const base::Json& extra, const std::string& conversation_id,
    const std::filesystem::path& workspace, const std::vector<std::string>& skills);

}  // namespace quroui::conversation
