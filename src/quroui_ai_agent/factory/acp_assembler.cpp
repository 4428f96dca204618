#include "quroui_ai_agent/factory/acp_assembler.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <utility>

#include "quroui_ai_agent/capability/team_guide_prompt.h"
#include "quroui_ai_agent/manager/acp/permission_router.h"
#include "quroui_common/crypto.h"

namespace quroui::ai_agent {
namespace acp_assembler_impl {

constexpr std::array<std::string_view, 4> kGuideBackends = {"codex", "codebuddy", "claude",
                                                            "gemini"};

acp::McpServer bridge(std::string_view name, const std::string& binary_path,
                      std::string_view subcommand, std::vector<acp::EnvVariable> env) {
  acp::McpServer server;
  server.transport = acp::McpServer::Transport::Stdio;
  server.stdio.name = std::string(name);
  server.stdio.command = binary_path;
  server.stdio.args = {std::string(subcommand)};
  server.stdio.env = std::move(env);
  return server;
}

acp::EnvVariable env_var(std::string name, std::string value) {
  acp::EnvVariable var;
  var.name = std::move(name);
  var.value = std::move(value);
  return var;
}

}  // namespace acp_assembler_impl

bool offers_guide_mcp(std::string_view backend) {
  return std::ranges::find(acp_assembler_impl::kGuideBackends, backend) !=
         acp_assembler_impl::kGuideBackends.end();
}

std::vector<acp::McpServer> resolve_mcp_servers(const api_types::AcpBuildExtra& extra,
                                                std::string_view conversation_id,
                                                std::vector<acp::McpServer> servers) {
  std::vector<acp::McpServer> out;
  out.reserve(servers.size() + 1);
  if (const auto& team = extra.team_mcp_stdio_config) {
    out.push_back(acp_assembler_impl::bridge(
        kTeamMcpServerName, team->binary_path, kTeamMcpSubcommand,
        {acp_assembler_impl::env_var("TEAM_MCP_PORT", std::to_string(team->port)),
         acp_assembler_impl::env_var("TEAM_MCP_TOKEN", team->token),
         acp_assembler_impl::env_var("TEAM_AGENT_SLOT_ID", team->slot_id)}));
  } else if (const auto& guide = extra.guide_mcp_config;
             guide && extra.backend && offers_guide_mcp(*extra.backend)) {
    out.push_back(acp_assembler_impl::bridge(
        kGuideMcpServerName, guide->binary_path, kGuideMcpSubcommand,
        {acp_assembler_impl::env_var("QURO_MCP_PORT", std::to_string(guide->port)),
         acp_assembler_impl::env_var(
             "QURO_MCP_TOKEN", common::guide_conversation_token(guide->token, conversation_id)),
         acp_assembler_impl::env_var("QURO_MCP_BACKEND", *extra.backend),
         acp_assembler_impl::env_var("QURO_MCP_CONVERSATION_ID", std::string(conversation_id)),
         acp_assembler_impl::env_var("QURO_MCP_USER_ID", extra.user_id.value_or(""))}));
  }
  std::ranges::move(servers, std::back_inserter(out));
  return out;
}

AcpSessionParams assemble_acp_params(std::string conversation_id, std::string workspace,
                                     bool custom_workspace, api_types::AgentMetadata agent,
                                     api_types::CommandSpec command, api_types::AcpBuildExtra extra,
                                     std::vector<acp::McpServer> mcp_servers,
                                     std::optional<PersistedSessionState> persisted_state,
                                     std::filesystem::path data_dir) {
  auto servers = resolve_mcp_servers(extra, conversation_id, std::move(mcp_servers));
  auto preset = compose_preset_context(extra.preset_context, extra.backend,
                                       extra.team_mcp_stdio_config.has_value());
  return AcpSessionParams{
      .conversation_id = std::move(conversation_id),
      .workspace = std::move(workspace),
      .custom_workspace = custom_workspace,
      .agent = std::move(agent),
      .command = std::move(command),
      .extra = std::move(extra),
      .mcp_servers = std::move(servers),
      .preset_context = std::move(preset),
      .persisted_state = std::move(persisted_state),
      .data_dir = std::move(data_dir),
  };
}

}  // namespace quroui::ai_agent
