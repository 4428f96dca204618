// An engine agent for tests: no engine behind it, a status and a last
// activity the test sets, open questions it is given, and a record of how
// it was stopped. Tests derive from it to script the one or two operations
// they are about (a prompt's events, the answer to a cancel). Test code only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/agent_runtime.h"

namespace quroui::ai_agent::testing {

class FakeEngineAgent : public IEngineAgent {
 public:
  explicit FakeEngineAgent(
      std::string conversation_id,
      std::optional<common::ConversationStatus> status = common::ConversationStatus::Pending,
      std::vector<common::Confirmation> confirmations = {}, std::string workspace = "/workspace")
      : runtime_(std::move(conversation_id), std::move(workspace),
                 AgentRuntime::kEngineEventCapacity),
        confirmations_(std::move(confirmations)) {
    if (status) runtime_.set_status(*status);
  }

  common::AgentType agent_type() const override { return common::AgentType::Qurors; }
  const std::string& conversation_id() const override { return runtime_.conversation_id(); }
  const std::string& workspace() const override { return runtime_.workspace(); }
  base::Task<std::expected<void, AgentSendError>> send_message(SendMessageData) override {
    co_return std::expected<void, AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return runtime_.last_activity_at(); }
  std::expected<void, AgentError> kill(std::optional<common::AgentKillReason> reason) override {
    record_stop(reason);
    return {};
  }
  base::Task<std::expected<void, AgentError>> cancel() override {
    co_return std::expected<void, AgentError>{};
  }
  std::optional<common::ConversationStatus> status() const override { return runtime_.status(); }
  AgentRuntime::EventReceiver subscribe(base::Delivery delivery) override {
    return runtime_.subscribe(delivery);
  }

  base::Task<void> kill_and_wait(std::optional<common::AgentKillReason> reason) override {
    record_stop(reason);
    co_return;
  }
  bool check_approval(std::string_view) const override { return false; }
  std::vector<common::Confirmation> get_confirmations() const override { return confirmations_; }
  std::expected<void, AgentError> confirm(std::string_view, const base::Json&, bool) override {
    return {};
  }
  base::Task<std::vector<api_types::SlashCommandItem>> get_slash_commands() override {
    co_return std::vector<api_types::SlashCommandItem>{};
  }

  std::string approval_mode() const override {
    std::lock_guard lock(mu_);
    switch (approval_mode_) {
      case quro::protocol::SessionMode::AutoEdit:
        return "auto_edit";
      case quro::protocol::SessionMode::Yolo:
        return "yolo";
      case quro::protocol::SessionMode::Default:
        break;
    }
    return "default";
  }
  void set_approval_mode(quro::protocol::SessionMode mode) override {
    std::lock_guard lock(mu_);
    approval_mode_ = mode;
  }

  AgentRuntime& runtime() { return runtime_; }
  // Every kill and kill_and_wait so far, with its reason.
  std::vector<std::optional<common::AgentKillReason>> stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 protected:
  AgentRuntime runtime_;

 private:
  void record_stop(std::optional<common::AgentKillReason> reason) {
    std::lock_guard lock(mu_);
    stops_.push_back(reason);
  }

  std::vector<common::Confirmation> confirmations_;
  mutable std::mutex mu_;
  quro::protocol::SessionMode approval_mode_ = quro::protocol::SessionMode::Default;
  std::vector<std::optional<common::AgentKillReason>> stops_;
};

}  // namespace quroui::ai_agent::testing
