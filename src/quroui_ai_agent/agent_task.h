// The contract of a conversation's running agent, whichever kind it is (an
// ACP agent process, or the built-in engine), and the record that carries
// one user prompt to it.
//
//   auto events = agent->subscribe();                 // before the turn
//   auto sent = co_await agent->send_message({.content = text, .msg_id = id});
//   if (!sent) ...                                    // its `error` event is already out
//
// A turn's progress reaches listeners only as AgentStreamEvents on the
// agent's event channel: `start`, the agent's own events, then exactly one
// `finish` or `error`. The result of send_message only says whether the
// turn could be run at all.
//
// An agent is stopped only through `kill` (or the kind's own
// `kill_and_wait`), never by dropping its last handle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_common/enums.h"

namespace quroui::ai_agent {

// The input of one agent turn.
struct SendMessageData {
  // The complete prompt text (an ACP agent may put its new-session prelude
  // ahead of it).
  std::string content;
  // The id of this prompt's reply message; used in logs.
  std::string msg_id;
  // The user turn this prompt belongs to; absent for follow-ups that belong
  // to none. Logged as "none" when absent.
  std::optional<std::string> turn_id;
  // File references that came with the user's message.
  std::vector<std::string> files;
  // Names of skills to inject for this prompt.
  std::vector<std::string> inject_skills;
};

class IAgentTask {
 public:
  virtual ~IAgentTask() = default;

  virtual common::AgentType agent_type() const = 0;
  // Fixed for the agent's life.
  virtual const std::string& conversation_id() const = 0;
  virtual const std::string& workspace() const = 0;

  // Runs one prompt turn (see the file comment). A failed turn has emitted
  // its `error` event when the error is returned.
  virtual base::Task<std::expected<void, AgentSendError>> send_message(SendMessageData data) = 0;

  // Milliseconds since the Unix epoch: creation, then every turn start,
  // permission request and cancel.
  virtual std::int64_t last_activity_at() const = 0;

  // Starts stopping the agent and ends its current turn; never waits and
  // never fails (problems are logged).
  virtual std::expected<void, AgentError> kill(std::optional<common::AgentKillReason> reason) = 0;

  // Asks the running turn to stop; the agent stays alive and the turn ends
  // by itself.
  virtual base::Task<std::expected<void, AgentError>> cancel() = 0;

  // The state of the current or last turn; absent before the first (ACP).
  virtual std::optional<common::ConversationStatus> status() const = 0;

  // True once the agent can take no further turn by itself: its process
  // ended or its connection is gone. Agents without a process of their own
  // never end this way.
  virtual bool ended() const { return false; }

  // A new receiver of every event sent from now on (see
  // AgentRuntime::subscribe for the two deliveries).
  virtual AgentRuntime::EventReceiver subscribe(
      base::Delivery delivery = base::Delivery::Lossy) = 0;
};

}  // namespace quroui::ai_agent
