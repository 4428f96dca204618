#include "quro_skills/mcp.h"

#include "base/logging.h"
#include "quro_mcp/manager.h"
#include "quro_skills/frontmatter.h"

namespace quro::skills {
namespace {
constexpr std::string_view kMcpSkillsTarget = "quro_skills";
constexpr std::string_view kSkillScheme = "skill://";
}  // namespace

std::string uri_to_skill_name(std::string_view server, std::string_view uri) {
  if (uri.starts_with(kSkillScheme)) uri.remove_prefix(kSkillScheme.size());
  std::string name(server);
  name.push_back(':');
  for (char c : uri) name.push_back(c == '/' ? ':' : c);
  return name;
}

base::Task<std::vector<LoadedSkill>> load_mcp_skills(
    std::shared_ptr<const mcp::McpManager> manager) {
  std::vector<LoadedSkill> out;
  for (const std::string& server : manager->server_names()) {
    if (!manager->server_supports_resources(server)) continue;
    auto listed = co_await manager->list_resources(server);
    if (!listed) {
      base::log::warn(kMcpSkillsTarget, "failed to list mcp resources",
                      {{"server", server}, {"error", listed.error().message()}});
      continue;
    }
    for (const auto& resource : *listed) {
      if (!resource.uri.starts_with(kSkillScheme)) continue;
      auto text = co_await manager->read_resource(server, resource.uri);
      if (!text) {
        base::log::warn(
            kMcpSkillsTarget, "failed to read mcp resource",
            {{"server", server}, {"uri", resource.uri}, {"error", text.error().message()}});
        continue;
      }
      std::string name = uri_to_skill_name(server, resource.uri);
      const ParsedMarkdown parsed = parse_frontmatter(*text);
      LoadedSkill skill{parse_skill_fields(parsed, parsed.body, name, SkillSource::Mcp,
                                           SkillLoadedFrom::Mcp, std::nullopt),
                        std::filesystem::path("<mcp:" + name + ">")};
      out.push_back(std::move(skill));
    }
  }
  co_return out;
}

}  // namespace quro::skills
