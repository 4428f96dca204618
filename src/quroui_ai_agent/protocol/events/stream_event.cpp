#include "quroui_ai_agent/protocol/events/stream_event.h"

#include <array>
#include <type_traits>
#include <utility>

#include "base/record.h"

namespace quroui::ai_agent::events {

namespace {

constexpr std::array<std::string_view, kEventTypeCount> kEventTypeNames = {
    "start",
    "content",
    "tips",
    "tool_call",
    "acp_tool_call",
    "tool_group",
    "agent_status",
    "thinking",
    "plan",
    "permission",
    "acp_permission",
    "skill_suggest",
    "cron_trigger",
    "acp_model_info",
    "acp_mode_info",
    "acp_config_option",
    "acp_session_info",
    "acp_context_usage",
    "acp_prompt_hook_warning",
    "slash_commands_updated",
    "available_commands",
    "finish",
    "error",
    "system",
    "request_trace",
    "session_assigned",
};

// Calls `fn(payload)` with the payload of `type` that `payload` points to.
// One instantiation of `fn` per type, picked by index from a table.
template <class Fn>
decltype(auto) visit_event_payload(EventType type, const void* payload, Fn&& fn) {
  using Result = decltype(fn(std::declval<const PayloadOf<EventType::Start>&>()));
  using Call = Result (*)(const void*, Fn&);
  static constexpr auto kCalls = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Call, sizeof...(I)>{+[](const void* p, Fn& f) -> Result {
      return f(*static_cast<const PayloadOf<static_cast<EventType>(I)>*>(p));
    }...};
  }
  (std::make_index_sequence<kEventTypeCount>{});
  return kCalls[static_cast<std::size_t>(type)](payload, fn);
}

}  // namespace

std::string_view type_name(EventType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < kEventTypeNames.size() ? kEventTypeNames[i] : std::string_view();
}

base::Json AgentStreamEvent::data_value() const {
  return visit_event_payload(type_, payload_.get(),
                             [](const auto& data) { return base::to_value(data); });
}

base::Json AgentStreamEvent::to_value() const {
  base::Json out = base::Json::object();
  out["type"] = std::string(type_name());
  out["data"] = data_value();
  return out;
}

void AgentStreamEvent::append_json(std::string& out) const {
  out.append(R"({"type":")");
  out.append(type_name());
  out.append(R"(","data":)");
  visit_event_payload(type_, payload_.get(),
                      [&](const auto& data) { base::append_json(out, data); });
  out.push_back('}');
}

std::string AgentStreamEvent::to_json() const {
  std::string out;
  out.reserve(64);
  append_json(out);
  return out;
}

bool operator==(const AgentStreamEvent& a, const AgentStreamEvent& b) {
  if (a.type_ != b.type_) return false;
  if (a.payload_ == b.payload_) return true;
  return visit_event_payload(a.type_, a.payload_.get(), [&](const auto& left) {
    return left == *static_cast<const std::decay_t<decltype(left)>*>(b.payload_.get());
  });
}

}  // namespace quroui::ai_agent::events
