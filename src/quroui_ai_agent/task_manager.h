// The registry of live agents, one per conversation, as the conversation
// service and its routes use it. They ask it for a conversation's agent,
// count the live agents and stop one; they never build an agent through it.
//
// The task manager itself (agent tasks, idle scanning, building agents) is
// its own component; until it is part of the build the conversation service
// holds no task manager, which means exactly what holds without one: no
// conversation has an agent, the count is 0 and stopping succeeds.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_common/enums.h"
#include "quroui_common/types.h"

namespace quroui::ai_agent {

// The handle to a conversation's live agent (an ACP agent or the built-in
// engine). Only the operations the conversation reads use are declared
// here; the others join with the Parts that call them.
class AgentInstance {
 public:
  virtual ~AgentInstance() = default;

  // The status of the agent's task.
  virtual common::ConversationStatus status() const = 0;
  // The agent's open permission questions, in the agent's order.
  virtual std::vector<common::Confirmation> get_confirmations() const = 0;
};

class IWorkerTaskManager {
 public:
  virtual ~IWorkerTaskManager() = default;

  // The conversation's live agent, or none; never builds or starts one.
  virtual std::shared_ptr<AgentInstance> get_task(const std::string& conversation_id) const = 0;
  // The conversations whose agent task has finished building, over all
  // users. Never fails, never waits.
  virtual std::size_t active_count() const = 0;
  // Removes the conversation's agent from the registry and stops it with
  // `reason`; succeeds also when there is none.
  virtual base::Task<std::expected<void, AgentError>> kill(
      std::string conversation_id, std::optional<common::AgentKillReason> reason) = 0;
};

}  // namespace quroui::ai_agent
