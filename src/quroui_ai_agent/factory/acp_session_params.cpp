#include "quroui_ai_agent/factory/acp_session_params.h"

#include <string_view>
#include <utility>

namespace quroui::ai_agent {
namespace {

const std::string& server_name(const acp::McpServer& server) {
  return server.transport == acp::McpServer::Transport::Stdio ? server.stdio.name
                                                              : server.remote.name;
}

}  // namespace

acp::NewSessionRequest AcpSessionParams::new_session_request() const {
  acp::NewSessionRequest request;
  request.cwd = workspace;
  request.mcp_servers = mcp_servers;
  return request;
}

acp::LoadSessionRequest AcpSessionParams::load_session_request(std::string session_id) const {
  acp::LoadSessionRequest request;
  request.mcp_servers = mcp_servers;
  request.cwd = workspace;
  request.session_id = std::move(session_id);
  return request;
}

PreludeSettings AcpSessionParams::prelude_settings() const {
  return PreludeSettings{
      .preset_context = preset_context,
      .skill_names = extra.skills,
      .native_skills_dirs = lists_native_skills_dirs(agent),
      .custom_workspace = custom_workspace,
  };
}

TeamMcpTrust AcpSessionParams::team_mcp_trust() const {
  // Only one bridge is ever injected, the team one taking precedence.
  std::string_view injected;
  if (extra.team_mcp_stdio_config) {
    injected = kTeamMcpServerName;
  } else if (extra.guide_mcp_config) {
    injected = kGuideMcpServerName;
  } else {
    return TeamMcpTrust();
  }
  // None: the bridge was not offered after all (the guide only goes to some
  // backends). More than one: a user's server shadows it, and the agent
  // cannot tell which of the two is calling.
  std::size_t bearing = 0;
  for (const auto& server : mcp_servers) {
    if (server_name(server) == injected) ++bearing;
  }
  if (bearing != 1) return TeamMcpTrust();
  return TeamMcpTrust({std::string(injected)}, {});
}

}  // namespace quroui::ai_agent
