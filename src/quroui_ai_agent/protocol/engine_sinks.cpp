#include "quroui_ai_agent/protocol/engine_sinks.h"

#include <mutex>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"
#include "quroui_common/id.h"

namespace quroui::ai_agent {

namespace {

constexpr std::string_view kEngineSinksTarget = "quroui_ai_agent::protocol::engine_sinks";

using events::AgentStreamEvent;
using events::EventType;
using events::ToolCallEventData;
using events::ToolCallStatus;

// The engine hands tool input over as JSON text; a text that does not parse
// still reaches the user, as a JSON string holding it unchanged.
base::Json engine_sinks_input_value(std::string_view input_json) {
  if (auto parsed = base::parse_json(input_json)) return std::move(parsed->value);
  return base::Json(std::string(input_json));
}

AgentStreamEvent engine_sinks_tool_call_event(ToolCallEventData data) {
  return AgentStreamEvent::make<EventType::ToolCall>(std::move(data));
}

common::ConfirmationOption engine_sinks_option(const char* label, const char* value) {
  return common::ConfirmationOption{label, base::Json(value), std::nullopt};
}

}  // namespace

void PendingConfirmations::add(common::Confirmation confirmation) {
  std::unique_lock lock(mutex_);
  items_.push_back(std::move(confirmation));
}

void PendingConfirmations::remove_call(std::string_view call_id) {
  std::unique_lock lock(mutex_);
  std::erase_if(items_, [call_id](const common::Confirmation& c) { return c.call_id == call_id; });
}

void PendingConfirmations::clear() {
  std::unique_lock lock(mutex_);
  items_.clear();
}

std::vector<common::Confirmation> PendingConfirmations::snapshot() const {
  std::shared_lock lock(mutex_);
  return items_;
}

std::optional<std::string> qurors_call_id(std::string_view tool_use_id) {
  const std::string_view trimmed = base::trim_unicode(tool_use_id);
  if (trimmed.empty()) return std::nullopt;
  std::string call_id = "qurors-";
  call_id.append(trimmed);
  return call_id;
}

// Every operation builds its event before its first suspension, so the
// borrowed texts are only read while the engine's call is still in progress.

BackendOutputSink::BackendOutputSink(AgentRuntime runtime) : runtime_(std::move(runtime)) {}

base::Task<void> BackendOutputSink::emit_text_delta(std::string_view text, std::string_view) {
  auto event = AgentStreamEvent::content(std::string(text));
  co_await runtime_.send(std::move(event));
}

base::Task<void> BackendOutputSink::emit_thinking(std::string_view text, std::string_view) {
  auto event = AgentStreamEvent::make<EventType::Thinking>(
      {std::string(text), std::nullopt, std::nullopt, std::nullopt});
  co_await runtime_.send(std::move(event));
}

base::Task<void> BackendOutputSink::emit_tool_call(std::string_view id, std::string_view name,
                                                   std::string_view input_json) {
  auto call_id = qurors_call_id(id);
  if (!call_id) {
    base::log::error(kEngineSinksTarget, "Cannot emit tool_call with empty tool_use_id",
                     {{"tool", name}});
    co_return;
  }
  const std::string_view tool_use_id = base::trim_unicode(id);
  const std::string_view status = events::debug_name(ToolCallStatus::Running);
  base::log::debug(
      kEngineSinksTarget, "Derived internal tool_call id from qurors tool_use_id",
      {{"tool_use_id", tool_use_id}, {"call_id", *call_id}, {"tool", name}, {"status", status}});
  base::log::info(
      kEngineSinksTarget, "Emitting qurors tool_call event",
      {{"tool_use_id", tool_use_id}, {"call_id", *call_id}, {"tool", name}, {"status", status}});

  ToolCallEventData data;
  data.call_id = std::move(*call_id);
  data.name = std::string(name);
  data.args = engine_sinks_input_value(input_json);
  data.status = ToolCallStatus::Running;
  data.input = data.args;
  auto event = engine_sinks_tool_call_event(std::move(data));
  co_await runtime_.send(std::move(event));
}

base::Task<void> BackendOutputSink::emit_tool_result(std::string_view id, std::string_view name,
                                                     bool is_error, std::string_view content) {
  auto call_id = qurors_call_id(id);
  if (!call_id) {
    base::log::error(kEngineSinksTarget, "Cannot emit tool_result with empty tool_use_id",
                     {{"tool", name}});
    co_return;
  }
  const ToolCallStatus status = is_error ? ToolCallStatus::Error : ToolCallStatus::Completed;
  base::log::info(kEngineSinksTarget, "Emitting qurors tool_result event",
                  {{"tool_use_id", base::trim_unicode(id)},
                   {"call_id", *call_id},
                   {"tool", name},
                   {"status", events::debug_name(status)}});

  ToolCallEventData data;
  data.call_id = std::move(*call_id);
  data.name = std::string(name);
  data.args = nullptr;
  data.status = status;
  if (!content.empty()) data.output = std::string(content);
  auto event = engine_sinks_tool_call_event(std::move(data));
  co_await runtime_.send(std::move(event));
}

base::Task<void> BackendOutputSink::emit_stream_start(std::string_view) {
  auto event = AgentStreamEvent::start(std::nullopt);
  co_await runtime_.send(std::move(event));
}

// A plain send, not AgentRuntime::emit_finish: the engine's own end of
// stream goes out even when the turn's end was already sent.
base::Task<void> BackendOutputSink::emit_stream_end() {
  auto event = AgentStreamEvent::finish(std::nullopt);
  co_await runtime_.send(std::move(event));
}

base::Task<void> BackendOutputSink::emit_error(std::string_view text) {
  api_types::AgentStreamErrorData data;
  data.message = std::string(text);
  auto event = AgentStreamEvent::error(std::move(data));
  co_await runtime_.send(std::move(event));
}

base::Task<void> BackendOutputSink::emit_info(std::string_view text) {
  auto event = AgentStreamEvent::make<EventType::Tips>(
      {std::string(text), events::TipType::Success, std::nullopt, std::nullopt});
  co_await runtime_.send(std::move(event));
}

BackendProtocolSink::BackendProtocolSink(AgentRuntime runtime,
                                         std::shared_ptr<PendingConfirmations> pending)
    : runtime_(std::move(runtime)), pending_(std::move(pending)) {}

base::Task<std::expected<void, std::string>> BackendProtocolSink::emit(
    quro::protocol::ProtocolEvent event) {
  if (const auto* request = std::get_if<quro::protocol::ToolApprovalRequested>(&event)) {
    const std::string category(quro::types::to_string(request->category));
    common::Confirmation confirmation;
    confirmation.id = common::generate_id();
    // The engine resolves the approval by its own tool_use id.
    confirmation.call_id = request->call_id;
    confirmation.title = category + " wants to use: " + request->tool_name;
    confirmation.action = request->tool_name;
    confirmation.description = request->description;
    confirmation.command_type = category;
    confirmation.options = {
        engine_sinks_option("messages.confirmation.yesAllowOnce", "proceed_once"),
        engine_sinks_option("messages.confirmation.yesAllowAlways", "proceed_always"),
        engine_sinks_option("messages.confirmation.no", "cancel"),
    };
    if (pending_) pending_->add(confirmation);
    auto permission = AgentStreamEvent::make<EventType::AcpPermission>(
        events::AcpPermissionEventData(std::move(confirmation)));
    co_await runtime_.send(std::move(permission));
    base::log::debug(kEngineSinksTarget,
                     "BackendProtocolSink: emitted AcpPermission(Confirmation) event",
                     {{"call_id", request->call_id}, {"tool_name", request->tool_name}});
  } else if (const auto* denied = std::get_if<quro::protocol::ToolCancelled>(&event)) {
    if (pending_) pending_->remove_call(denied->call_id);
    ToolCallEventData data;
    data.call_id = denied->call_id;
    data.name = "cancelled: " + denied->reason;
    data.args = nullptr;
    data.status = ToolCallStatus::Error;
    auto failed = engine_sinks_tool_call_event(std::move(data));
    co_await runtime_.send(std::move(failed));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace quroui::ai_agent
