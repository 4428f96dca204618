// An engine agent for the conversation tests, over a real agent event
// channel: every operation does nothing and succeeds, so that a test
// overrides only the one or two it is about (a prompt's events, the answer
// to a cancel). Test code only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/agent_runtime.h"

namespace quroui::conversation::engine_agent_testing {

class StubEngineAgent : public ai_agent::IEngineAgent {
 public:
  explicit StubEngineAgent(std::string conversation_id,
                           common::ConversationStatus status = common::ConversationStatus::Pending,
                           std::vector<common::Confirmation> questions = {},
                           std::string workspace = "/ws/agent")
      : runtime_(std::move(conversation_id), std::move(workspace),
                 ai_agent::AgentRuntime::kEngineEventCapacity),
        questions_(std::move(questions)) {
    runtime_.set_status(status);
  }

  common::AgentType agent_type() const override { return common::AgentType::Qurors; }
  const std::string& conversation_id() const override { return runtime_.conversation_id(); }
  const std::string& workspace() const override { return runtime_.workspace(); }
  base::Task<std::expected<void, ai_agent::AgentSendError>> send_message(
      ai_agent::SendMessageData) override {
    co_return std::expected<void, ai_agent::AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return runtime_.last_activity_at(); }
  std::expected<void, ai_agent::AgentError> kill(std::optional<common::AgentKillReason>) override {
    return {};
  }
  base::Task<std::expected<void, ai_agent::AgentError>> cancel() override {
    co_return std::expected<void, ai_agent::AgentError>{};
  }
  std::optional<common::ConversationStatus> status() const override { return runtime_.status(); }
  ai_agent::AgentRuntime::EventReceiver subscribe(base::Delivery delivery) override {
    return runtime_.subscribe(delivery);
  }
  base::Task<void> kill_and_wait(std::optional<common::AgentKillReason>) override { co_return; }
  bool check_approval(std::string_view) const override { return false; }
  std::vector<common::Confirmation> get_confirmations() const override { return questions_; }
  std::expected<void, ai_agent::AgentError> confirm(std::string_view, const base::Json&,
                                                    bool) override {
    return {};
  }
  base::Task<std::vector<api_types::SlashCommandItem>> get_slash_commands() override {
    co_return std::vector<api_types::SlashCommandItem>{};
  }

 protected:
  ai_agent::AgentRuntime runtime_;

 private:
  std::vector<common::Confirmation> questions_;
};

}  // namespace quroui::conversation::engine_agent_testing
