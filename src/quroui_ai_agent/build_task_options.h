// What the agent factory needs to build one conversation's agent: the kind
// of session with its build context, the conversation, its workspace, the
// model choice, the skill names and the team membership. The session
// context builder fills these records from the stored conversation; they
// carry no behaviour of their own.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/team.h"
#include "quroui_common/enums.h"
#include "quroui_common/types.h"

namespace quroui::ai_agent {

// The conversation a build is for.
struct ConversationContext {
  std::string id;
  std::string user_id;
  std::optional<std::string> source;
  common::AgentType agent_type = common::AgentType::Acp;
};

// The directory the agent works in. `persisted_workspace` is the
// conversation's stored extra.workspace when the options were built ("" when
// there was none), which the write-back compares with the agent's actual
// workspace; `is_custom` is true for a folder the user chose or a caller
// passed in, false for the conversation's automatic workspace.
struct WorkspaceContext {
  std::string workspace;
  std::string persisted_workspace;
  bool is_custom = false;
};

// The ACP build context: the completed build options, the team binding,
// the stored ACP session id and the saved runtime state of the session.
struct AcpSessionBuildContext {
  api_types::AcpBuildExtra extra;
  std::optional<api_types::TeamSessionBinding> team;
  bool has_team_binding = false;
  std::optional<std::string> session_id;
  std::optional<PersistedSessionState> persisted_state;
  // Nobody is there to answer a question when the session opens: a
  // conversation of a chat platform, a team's, or a scheduled job's.
  bool unattended = false;
};

// The built-in engine's build context.
struct QurorsSessionBuildContext {
  api_types::QurorsBuildExtra extra;
  std::optional<api_types::TeamSessionBinding> team;
};

// Which kind of agent to build, with that kind's context.
using AgentSessionKind = std::variant<AcpSessionBuildContext, QurorsSessionBuildContext>;

struct BuildTaskOptions {
  AgentSessionKind kind;
  ConversationContext conversation;
  WorkspaceContext workspace;
  common::ProviderWithModel model;
  std::vector<std::string> skills;
  std::optional<api_types::TeamSessionBinding> team;
};

}  // namespace quroui::ai_agent
