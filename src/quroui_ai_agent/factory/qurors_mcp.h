// The MCP servers a conversation's engine agent connects to, gathered into
// the engine's configuration before it is resolved: the team server (a team
// member) or the guide server (a solo conversation), the user's servers from
// the `mcp_servers` table, and the conversation's own snapshots.
//
//   auto servers = co_await qurors::assemble_mcp_servers(extra, conversation_id, deps);
//
// Nothing here fails a build: a server that cannot be offered is logged at
// WARN and skipped. Stdio commands are prepared like agent commands ("node",
// "npm" and "npx" run on the managed Node runtime, installed when needed,
// with progress published as runtime.statusChanged for the conversation).
// Environment values and headers (tokens, keys) never reach a log line.
// Log target "quroui_ai_agent::factory::qurors".
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quro_config/mcp_server_config.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_db/models/mcp_server.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::ai_agent {
struct AgentFactoryDeps;
}

namespace quroui::ai_agent::qurors {

// Server name → the engine's entry.
using McpServerMap = std::map<std::string, quro::config::McpServerConfig>;

// The names of the backend's own bridges.
inline constexpr std::string_view kTeamServerName = "quroui-team";
inline constexpr std::string_view kGuideServerName = "quroui-team-guide";

// At most one entry: "quroui-team" from the extra's team_mcp_stdio_config,
// else "quroui-team-guide" from its guide_mcp_config when its backend is
// "claude", "gemini", "codex", "codebuddy" or "qurors". The guide entry's
// QURO_MCP_TOKEN is the conversation's own credential
// (common::guide_conversation_token), never the guide token.
McpServerMap resolve_mcp_servers(const api_types::QurorsBuildExtra& extra,
                                 std::string_view conversation_id);

// The user's servers: the selected rows (`selected`, soft-deleted included,
// enabled or not) or, without a selection, the enabled rows; builtin rows
// never. A later row of the same name replaces an earlier one.
base::Task<McpServerMap> load_user_mcp_servers(
    std::shared_ptr<db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> selected, std::string conversation_id,
    std::shared_ptr<realtime::EventBroadcaster> broadcaster);

// One `mcp_servers` row as an engine entry, or the error text.
base::Task<std::expected<quro::config::McpServerConfig, std::string>> row_to_mcp_server_config(
    db::models::McpServerRow row, std::string conversation_id,
    std::shared_ptr<realtime::EventBroadcaster> broadcaster);

// `servers` with the converted snapshots inserted in list order, each
// replacing an entry of the same name.
base::Task<McpServerMap> merge_session_snapshot_mcp_servers(
    McpServerMap servers, std::vector<api_types::SessionMcpServer> snapshots,
    std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> broadcaster);

// One snapshot as an engine entry, or the error text.
base::Task<std::expected<quro::config::McpServerConfig, std::string>>
session_server_to_mcp_server_config(api_types::SessionMcpServer snapshot,
                                    std::string conversation_id,
                                    std::shared_ptr<realtime::EventBroadcaster> broadcaster);

// How a stdio server is started.
struct StdioCommand {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  friend bool operator==(const StdioCommand&, const StdioCommand&) = default;
};

// `command` resolved for launching (the managed Node runtime for "node",
// "npm", "npx"; else a PATH lookup): the resolved program, the resolved
// arguments followed by `args`, and `env` with the resolved variables set
// over it. The resolver's error text on failure.
base::Task<std::expected<StdioCommand, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> broadcaster);

// The whole assembly of a build: resolve_mcp_servers, then the user's
// servers under names not yet taken (when `deps` has an MCP server
// repository), then the snapshots. Logs INFO "Injecting MCP servers into
// qurors session" when the result is not empty.
base::Task<McpServerMap> assemble_mcp_servers(api_types::QurorsBuildExtra extra,
                                              std::string conversation_id,
                                              std::shared_ptr<const AgentFactoryDeps> deps);

}  // namespace quroui::ai_agent::qurors
