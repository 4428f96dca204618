// The team tools behind a session's team MCP server: the catalogue it
// publishes and the dispatcher that runs one `tools/call` for one proven
// slot. Every outcome is a success text or a failure text (the endpoints
// answer the latter with isError); nothing is a protocol error.
//
// Routing is by the exact tool name ("Unknown tool: {}" otherwise). The
// lead-only tools (team_spawn_agent, team_shutdown_agent) test the caller's
// role before reading the arguments. Arguments are read into the tool's
// input record (quroui_api_types/team_tools.h); an unreadable value is
// "Invalid params: {}" with the reader's message and nothing is written.
// JSON answers (members, tasks, models) are pretty text: two spaces, keys in
// ascending byte order. The answer of team_send_message is compact, in the
// answer record's own key order.
//
// The dispatcher holds the team service weakly and keeps no state between
// calls; the service's live session provides the roster of the call.
// Log target `quroui_team::mcp::server`.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_db/models/agent_metadata.h"
#include "quroui_team/mcp_server.h"

namespace quroui::team {

class TeamSessionService;
class TeammateManager;

namespace mcp {

// How long an approved shutdown waits before the slot is removed, so the
// teammate's answer reaches it before its process is stopped.
inline constexpr std::chrono::milliseconds kShutdownRemovalDelay{500};

// The built-in answer of team_list_models, for a catalogue that cannot be
// read or a service that is gone: {"agent_types": [...]}.
base::Json builtin_list_models();
// team_list_models from the agent catalogue: enabled, team-capable rows in
// order (a row's `backend` naming its type, else `agent_type`), filtered by
// exact type, with the provider model ids for a row without `backend` when
// there are any, else the row's own `available_models` ids. Unreadable
// JSON columns count as absent.
base::Json build_list_models_from_rows(const std::vector<db::models::AgentMetadataRow>& rows,
                                       const std::optional<std::string>& agent_type,
                                       const std::vector<std::string>& provider_models);

// The member a target text names: a slot id byte for byte first, else the
// one member whose name lower-cases (full Unicode mapping) to the target's
// lower case. "No agent matches '{}'" (followed by the members' names and
// slot ids, so that the agent can correct itself) / "Multiple agents match
// '{}'".
base::Task<std::expected<std::string, std::string>> resolve_agent_target(
    std::shared_ptr<TeammateManager> roster, std::string target);

class TeamToolDispatcher final : public ITeamMcpTools {
 public:
  // The service comes later (bind_service): it is built with this
  // dispatcher among its parts.
  TeamToolDispatcher() = default;
  void bind_service(std::weak_ptr<TeamSessionService> service);

  base::Json list_tools() const override;
  base::Task<std::expected<std::string, std::string>> call_tool(TeamToolCall call) override;

 private:
  std::shared_ptr<TeamSessionService> service() const;

  mutable std::mutex mu_;
  std::weak_ptr<TeamSessionService> service_;  // guarded by mu_
};

}  // namespace mcp
}  // namespace quroui::team
