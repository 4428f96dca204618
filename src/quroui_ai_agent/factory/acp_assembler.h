// Assembling the record that says how one ACP agent's sessions are opened
// and run (AcpSessionParams), and the program's own rule for which MCP
// bridge connects the agent to its team or to the team-creation guide.
//
//   auto params = std::make_shared<const AcpSessionParams>(assemble_acp_params(
//       conversation_id, workspace, custom_workspace, row, spec, extra, servers,
//       persisted_state, data_dir));
//
// The instructions ahead of the first message come from
// compose_preset_context (capability/team_guide_prompt.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_ai_agent/factory/acp_session_params.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/agent_command.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// The subcommands of this program's own executable that serve as the stdio
// bridges to the team server and to the guide server.
inline constexpr std::string_view kTeamMcpSubcommand = "mcp-team-stdio";
inline constexpr std::string_view kGuideMcpSubcommand = "mcp-guide-stdio";

// Whether solo conversations of `backend` are offered the guide bridge
// (exactly "codex", "codebuddy", "claude" or "gemini").
bool offers_guide_mcp(std::string_view backend);

// The session's MCP servers: the team bridge "quroui-team" when `extra` has
// a team_mcp_stdio_config, else the guide bridge "quroui-team-guide" when it
// has a guide_mcp_config and its backend offers_guide_mcp, followed by
// every entry of `servers` in order. The bridges run their config's
// binary_path with the bridge subcommand and get their port, token and
// identity through the environment (TEAM_MCP_PORT, TEAM_MCP_TOKEN,
// TEAM_AGENT_SLOT_ID; QURO_MCP_PORT, QURO_MCP_TOKEN, QURO_MCP_BACKEND,
// QURO_MCP_CONVERSATION_ID, QURO_MCP_USER_ID, empty without a user id).
// The guide's QURO_MCP_TOKEN is the conversation's own credential
// (common::guide_conversation_token), never the guide token itself. They
// are added whatever MCP transports the agent advertises.
std::vector<acp::McpServer> resolve_mcp_servers(const api_types::AcpBuildExtra& extra,
                                                std::string_view conversation_id,
                                                std::vector<acp::McpServer> servers);

// The whole record, fields as given, with `mcp_servers` =
// resolve_mcp_servers(extra, conversation_id, mcp_servers) and
// `preset_context` = compose_preset_context(extra's preset_context, extra's
// backend, whether extra has a team_mcp_stdio_config). Cannot fail.
AcpSessionParams assemble_acp_params(std::string conversation_id, std::string workspace,
                                     bool custom_workspace, api_types::AgentMetadata agent,
                                     api_types::CommandSpec command, api_types::AcpBuildExtra extra,
                                     std::vector<acp::McpServer> mcp_servers,
                                     std::optional<PersistedSessionState> persisted_state,
                                     std::filesystem::path data_dir);

}  // namespace quroui::ai_agent
