// AgentStreamEvent: one event of an agent's stream (a text chunk, a tool
// call, a permission request, the end of a turn, ...), as every agent
// broadcasts it to the subscribers of its event channel and as it travels to
// clients: {"type": <type name>, "data": <payload>}.
//
// Events are immutable values. Each subscriber of the broadcast receives its
// own copy, so copies must be cheap: the payload is built once and shared
// read-only between the copies (a copy is a reference count, not a copy of
// the text and JSON it holds; bench/stream_event_bench). A moved-from event
// may only be assigned to or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_api_types/agent_error.h"

namespace quroui::ai_agent::events {

// The 26 event types, in the order of their variants.
enum class EventType : std::uint8_t {
  Start,
  Content,
  Tips,
  ToolCall,
  AcpToolCall,
  ToolGroup,
  AgentStatus,
  Thinking,
  Plan,
  Permission,
  AcpPermission,
  SkillSuggest,
  CronTrigger,
  AcpModelInfo,
  AcpModeInfo,
  AcpConfigOption,
  AcpSessionInfo,
  AcpContextUsage,
  AcpPromptHookWarning,
  SlashCommandsUpdated,
  AvailableCommands,
  Finish,
  Error,
  System,
  RequestTrace,
  SessionAssigned,
};
inline constexpr std::size_t kEventTypeCount = 26;

// The wire name of a type: "start", "content", ..., "session_assigned".
std::string_view type_name(EventType type);

// Payload of start and finish: the agent's session id, null when unknown.
struct SessionIdData {
  std::optional<std::string> session_id;

  friend bool operator==(const SessionIdData&, const SessionIdData&) = default;
};
constexpr auto json_record(base::Tag<SessionIdData>) {
  using R = SessionIdData;
  return base::record<R>("SessionIdData",
                         base::optional("session_id", &R::session_id, base::kNullIfAbsent));
}

// Payload of content: one streamed chunk of the answer's text.
struct ContentData {
  std::string content;

  friend bool operator==(const ContentData&, const ContentData&) = default;
};
constexpr auto json_record(base::Tag<ContentData>) {
  using R = ContentData;
  return base::record<R>("ContentData", base::field("content", &R::content));
}

// Payload of available_commands: the agent's command list, each element as
// the protocol writes an available command (a JSON array).
struct AvailableCommandsData {
  base::Json commands = base::Json::array();

  friend bool operator==(const AvailableCommandsData&, const AvailableCommandsData&) = default;
};
constexpr auto json_record(base::Tag<AvailableCommandsData>) {
  using R = AvailableCommandsData;
  return base::record<R>("AvailableCommandsData", base::field("commands", &R::commands));
}

// Payload of session_assigned: the session the agent now runs in.
struct SessionAssignedData {
  std::string session_id;

  friend bool operator==(const SessionAssignedData&, const SessionAssignedData&) = default;
};
constexpr auto json_record(base::Tag<SessionAssignedData>) {
  using R = SessionAssignedData;
  return base::record<R>("SessionAssignedData", base::field("session_id", &R::session_id));
}

namespace detail {

// The payload of each type, in variant order.
using PayloadTable = std::tuple<SessionIdData,                    // start
                                ContentData,                      // content
                                TipsEventData,                    // tips
                                ToolCallEventData,                // tool_call
                                AcpToolCallEventData,             // acp_tool_call
                                std::vector<ToolGroupEntry>,      // tool_group
                                AgentStatusEventData,             // agent_status
                                ThinkingEventData,                // thinking
                                PlanEventData,                    // plan
                                base::Json,                       // permission
                                AcpPermissionEventData,           // acp_permission
                                SkillSuggestEventData,            // skill_suggest
                                CronTriggerEventData,             // cron_trigger
                                base::Json,                       // acp_model_info
                                base::Json,                       // acp_mode_info
                                base::Json,                       // acp_config_option
                                base::Json,                       // acp_session_info
                                base::Json,                       // acp_context_usage
                                base::Json,                       // acp_prompt_hook_warning
                                base::Json,                       // slash_commands_updated
                                AvailableCommandsData,            // available_commands
                                SessionIdData,                    // finish
                                api_types::AgentStreamErrorData,  // error
                                base::Json,                       // system
                                base::Json,                       // request_trace
                                SessionAssignedData>;             // session_assigned
static_assert(std::tuple_size_v<PayloadTable> == kEventTypeCount);

}  // namespace detail

// The payload record of event type T (base::Json for the JSON-valued types).
template <EventType T>
using PayloadOf = std::tuple_element_t<static_cast<std::size_t>(T), detail::PayloadTable>;

class AgentStreamEvent {
 public:
  // An event of type T holding `payload`.
  template <EventType T>
  static AgentStreamEvent make(PayloadOf<T> payload) {
    return AgentStreamEvent(T, std::make_shared<const PayloadOf<T>>(std::move(payload)));
  }

  // Shorthands for the events most producers build.
  static AgentStreamEvent start(std::optional<std::string> session_id) {
    return make<EventType::Start>({std::move(session_id)});
  }
  static AgentStreamEvent content(std::string text) {
    return make<EventType::Content>({std::move(text)});
  }
  static AgentStreamEvent finish(std::optional<std::string> session_id) {
    return make<EventType::Finish>({std::move(session_id)});
  }
  static AgentStreamEvent error(api_types::AgentStreamErrorData data) {
    return make<EventType::Error>(std::move(data));
  }
  static AgentStreamEvent session_assigned(std::string session_id) {
    return make<EventType::SessionAssigned>({std::move(session_id)});
  }

  EventType type() const { return type_; }
  // "content", "acp_tool_call", ...
  std::string_view type_name() const { return events::type_name(type()); }
  bool is(EventType t) const { return type() == t; }

  // The payload when this event has type T, else null. The pointer lives as
  // long as any copy of this event.
  template <EventType T>
  const PayloadOf<T>* get_if() const {
    return type_ == T ? static_cast<const PayloadOf<T>*>(payload_.get()) : nullptr;
  }

  // The {"type", "data"} value the stream relay forwards (object keys in
  // ascending order, as every JSON value).
  base::Json to_value() const;
  // Only the "data" part as a value.
  base::Json data_value() const;
  // Compact text: {"type":"…","data":…}, record fields in declared order.
  std::string to_json() const;
  // Appends the compact text of to_json() to `out`.
  void append_json(std::string& out) const;

  // Same type and equal payloads.
  friend bool operator==(const AgentStreamEvent& a, const AgentStreamEvent& b);

 private:
  AgentStreamEvent(EventType type, std::shared_ptr<const void> payload)
      : type_(type), payload_(std::move(payload)) {}

  // The payload is a PayloadOf<type_> (null only once moved from): the type
  // tag says which, so a copy is one reference count and no dispatch over
  // the types.
  EventType type_;
  std::shared_ptr<const void> payload_;
};

}  // namespace quroui::ai_agent::events
