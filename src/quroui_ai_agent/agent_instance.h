// The handle through which the rest of the backend reaches a conversation's
// running agent: either an ACP agent process (AcpAgentManager) or the
// built-in engine (behind IEngineAgent). Copies share the one agent; every
// operation picks the implementation by the kind held.
//
//   std::optional<AgentInstance> agent = task_manager->get_task(id);
//   if (agent && agent->status() == common::ConversationStatus::Running) ...
//   auto events = agent->subscribe();
//   co_await agent->send_message(std::move(data));
//
// The agent's process stops only through `kill` or `kill_and_wait`, never
// because the last copy goes away.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_protocol/commands.h"
#include "quroui_ai_agent/agent_task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_common/enums.h"
#include "quroui_common/types.h"

namespace quroui::ai_agent {

class AcpAgentManager;

// The built-in engine agent, as AgentInstance drives it. Its agent_type is
// `qurors` and its `cancel` is the engine's stop request for the turn.
class IEngineAgent : public IAgentTask {
 public:
  // `kill`, then waits until the engine's turn has stopped.
  virtual base::Task<void> kill_and_wait(std::optional<common::AgentKillReason> reason) = 0;
  // Whether the engine's tool-approval settings approve `action` without
  // asking the user.
  virtual bool check_approval(std::string_view action) const = 0;
  // The open permission questions, in the engine's order.
  virtual std::vector<common::Confirmation> get_confirmations() const = 0;
  // The user's answer to the question `call_id`; `always_allow` also
  // approves that kind of action from now on.
  virtual std::expected<void, AgentError> confirm(std::string_view call_id, const base::Json& data,
                                                  bool always_allow) = 0;
  // The engine's own slash commands.
  virtual base::Task<std::vector<api_types::SlashCommandItem>> get_slash_commands() = 0;
  // The tool-approval mode's name: "default", "auto_edit" or "yolo".
  virtual std::string approval_mode() const = 0;
  // Sets the tool-approval mode and logs the switch; never fails.
  virtual void set_approval_mode(quro::protocol::SessionMode mode) = 0;
};

// The answer an ACP agent gives to a side question when its catalogue row
// offers them; the real answering joins later.
inline constexpr std::string_view kAcpSideQuestionAnswer =
    "Side question support will be fully wired in app integration phase.";

class AgentInstance {
 public:
  explicit AgentInstance(std::shared_ptr<AcpAgentManager> acp);
  explicit AgentInstance(std::shared_ptr<IEngineAgent> engine);

  // The agent held, of the kind asked for; null for the other kind.
  const std::shared_ptr<AcpAgentManager>& acp() const;
  const std::shared_ptr<IEngineAgent>& engine() const;

  // `acp` or `qurors`.
  common::AgentType agent_type() const;
  const std::string& conversation_id() const;
  const std::string& workspace() const;
  // Absent before an ACP agent's first turn; the engine starts `pending`.
  std::optional<common::ConversationStatus> status() const;
  bool ended() const;
  AgentRuntime::EventReceiver subscribe(base::Delivery delivery = base::Delivery::Lossy) const;

  base::Task<std::expected<void, AgentSendError>> send_message(SendMessageData data) const;
  base::Task<std::expected<void, AgentError>> cancel() const;
  // Starts stopping the agent; never waits, and both kinds report success.
  std::expected<void, AgentError> kill(std::optional<common::AgentKillReason> reason) const;
  // Kills and waits until the agent's process (or the engine's turn) is
  // gone. The kill itself starts when the task is first awaited.
  base::Task<void> kill_and_wait(std::optional<common::AgentKillReason> reason) const;
  std::int64_t last_activity_at() const;

  // An ACP agent approves nothing by itself.
  bool check_approval(std::string_view action) const;
  std::vector<common::Confirmation> get_confirmations() const;
  // An ACP agent has no "always allow": the flag is ignored there.
  std::expected<void, AgentError> confirm(std::string_view call_id, const base::Json& data,
                                          bool always_allow) const;
  // The context usage the ACP session last reported; the engine has none.
  base::Task<std::optional<acp::UsageUpdate>> get_usage() const;
  base::Task<std::vector<api_types::SlashCommandItem>> get_slash_commands() const;
  // ACP: "ok" with the fixed answer when the agent's catalogue row offers
  // side questions, else "unsupported" without an answer; the engine:
  // "unsupported". The caller has already refused an empty question.
  base::Task<api_types::SideQuestionResponse> handle_side_question(std::string question) const;

  // Whether both handles drive the same agent.
  friend bool operator==(const AgentInstance& a, const AgentInstance& b) {
    return a.agent_ == b.agent_;
  }

 private:
  IAgentTask& task() const;

  std::variant<std::shared_ptr<AcpAgentManager>, std::shared_ptr<IEngineAgent>> agent_;
};

}  // namespace quroui::ai_agent
