#include "quroui_ai_agent/agent_runtime.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/logging.h"
#include "quroui_common/timestamp.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kAgentRuntimeTarget = "quroui_ai_agent::agent_runtime";

}  // namespace

struct AgentRuntime::Shared {
  Shared(std::string conversation, std::string dir, std::size_t capacity)
      : conversation_id(std::move(conversation)),
        workspace(std::move(dir)),
        last_activity_at(common::steady_ms()),
        channel(capacity) {}

  const std::string conversation_id;
  const std::string workspace;
  mutable std::shared_mutex status_mu;
  std::optional<common::ConversationStatus> status;  // guarded by status_mu
  std::atomic<std::int64_t> last_activity_at;
  // Closed by its destructor when the last runtime copy goes.
  EventChannel channel;
};

AgentRuntime::AgentRuntime(std::string conversation_id, std::string workspace, std::size_t capacity)
    : shared_(
          std::make_shared<Shared>(std::move(conversation_id), std::move(workspace), capacity)) {}

const std::string& AgentRuntime::conversation_id() const { return shared_->conversation_id; }

const std::string& AgentRuntime::workspace() const { return shared_->workspace; }

std::optional<common::ConversationStatus> AgentRuntime::status() const {
  std::shared_lock lock(shared_->status_mu);
  return shared_->status;
}

void AgentRuntime::set_status(common::ConversationStatus status) {
  std::unique_lock lock(shared_->status_mu);
  shared_->status = status;
}

void AgentRuntime::mark_pending() {
  std::unique_lock lock(shared_->status_mu);
  if (!shared_->status) shared_->status = common::ConversationStatus::Pending;
}

std::int64_t AgentRuntime::last_activity_at() const {
  return shared_->last_activity_at.load(std::memory_order_relaxed);
}

void AgentRuntime::set_last_activity_at(std::int64_t ms) {
  shared_->last_activity_at.store(ms, std::memory_order_relaxed);
}

void AgentRuntime::touch() { set_last_activity_at(common::steady_ms()); }

bool AgentRuntime::claim_turn_end() {
  std::unique_lock lock(shared_->status_mu);
  if (shared_->status == common::ConversationStatus::Finished) return false;
  shared_->status = common::ConversationStatus::Finished;
  return true;
}

void AgentRuntime::send_turn_end(events::AgentStreamEvent event) {
  // The reserved slot is free unless a lossless subscriber has not read
  // since the previous turn's end, with no event of this turn in between.
  if (shared_->channel.try_send_reserved(std::move(event)) == base::SendStatus::Full) {
    base::log::warn(kAgentRuntimeTarget, "turn end event dropped: a subscriber is not reading",
                    {{"conversation_id", shared_->conversation_id}});
  }
}

void AgentRuntime::emit_finish(std::optional<std::string> session_id) {
  if (!claim_turn_end()) return;
  send_turn_end(events::AgentStreamEvent::finish(std::move(session_id)));
}

void AgentRuntime::emit_error_data(api_types::AgentStreamErrorData error) {
  if (!claim_turn_end()) return;
  send_turn_end(events::AgentStreamEvent::error(std::move(error)));
}

base::Task<base::SendStatus> AgentRuntime::send(events::AgentStreamEvent event) {
  return shared_->channel.send(std::move(event));
}

base::SendStatus AgentRuntime::try_send(events::AgentStreamEvent event) {
  return shared_->channel.try_send(std::move(event));
}

AgentRuntime::EventReceiver AgentRuntime::subscribe(base::Delivery delivery) {
  return shared_->channel.subscribe(delivery);
}

std::size_t AgentRuntime::subscriber_count() const { return shared_->channel.subscriber_count(); }

}  // namespace quroui::ai_agent
