// How one ACP agent's sessions are opened and run: the record the ACP agent
// build assembles once per agent and hands, shared and read-only, to its
// AcpAgentManager.
//
//   auto params = std::make_shared<const AcpSessionParams>(AcpSessionParams{
//       .conversation_id = id, .workspace = dir, .agent = row, .command = spec, ...});
//   auto request = params->new_session_request();   // "session/new"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quroui_ai_agent/manager/acp/permission_router.h"
#include "quroui_ai_agent/manager/acp/prelude_hook.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/agent_command.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

struct AcpSessionParams {
  std::string conversation_id;
  // The agent's working directory.
  std::string workspace;
  // The workspace is a folder the user chose rather than the conversation's
  // automatic one.
  bool custom_workspace = false;
  // The agent's catalogue row (backend, behaviour policy, yolo id, native
  // skill directories).
  api_types::AgentMetadata agent;
  // What to run.
  api_types::CommandSpec command;
  // The conversation's ACP settings (mode, model, thought level, skills,
  // team and guide bridges).
  api_types::AcpBuildExtra extra;
  // The final server list of "session/new" and "session/load", the injected
  // team or guide bridge first.
  std::vector<acp::McpServer> mcp_servers;
  // The instructions the first prompt of a fresh session carries.
  std::optional<std::string> preset_context;
  // The conversation's saved session state.
  std::optional<PersistedSessionState> persisted_state;
  std::filesystem::path data_dir;
  // The folders whose skills the server links into workspaces
  // (extension::workspace_skill_dirs): a workspace's skill that is such a
  // link is the user's choice in the app, not the project's.
  std::vector<std::filesystem::path> own_skill_dirs;
  // Nobody is there to answer a question of the backend's own when the
  // session opens (a scheduled job, a chat-platform turn, a team member).
  bool unattended = false;

  // "session/new": the workspace as cwd, a copy of the server list (empty
  // when there are none), no _meta.
  acp::NewSessionRequest new_session_request() const;
  // "session/load" of `session_id`: the workspace as cwd and, when there are
  // any, the same servers as "session/new".
  acp::LoadSessionRequest load_session_request(std::string session_id) const;

  // What the new-session prelude reads.
  PreludeSettings prelude_settings() const;

  // Which servers of this session are the backend's own bridges: the team
  // bridge when the settings carry a team configuration, else the guide
  // bridge when they carry a guide configuration; each trusted only while
  // exactly one server of `mcp_servers` bears its name.
  TeamMcpTrust team_mcp_trust() const;
};

}  // namespace quroui::ai_agent
