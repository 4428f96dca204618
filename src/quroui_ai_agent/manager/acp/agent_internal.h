// What the source files of AcpAgentManager share among themselves: log
// field helpers and the parts `create` assembles. Not for other users.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"
#include "quroui_ai_agent/factory/acp_session_params.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/permission_router.h"
#include "quroui_ai_agent/manager/acp/session_core.h"
#include "quroui_ai_agent/protocol/acp/acp_protocol.h"

namespace quroui::ai_agent {

struct AcpAgentManager::Parts {
  std::shared_ptr<const AcpSessionParams> params;
  AcpAgentOptions options;
  boost::asio::any_io_executor executor;
  std::shared_ptr<AcpSkillManager> skill_manager;
  std::shared_ptr<CliAgentProcess> process;
  std::shared_ptr<acp::AcpProtocol> protocol;
  std::shared_ptr<AcpSessionCore> core;
  std::shared_ptr<PermissionRouter> router;
  AgentRuntime runtime;
};

namespace agent_log {

// An optional text as log lines show it: the text, or "<none>" when absent
// (so that an absent value and an empty one read differently).
inline std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : std::string("<none>");
}

// The `agent_backend` field of the agent's log lines.
inline std::string backend(const AcpSessionParams& params) {
  return optional_text(params.agent.backend);
}

}  // namespace agent_log
}  // namespace quroui::ai_agent
