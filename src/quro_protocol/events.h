// What the engine reports about its tool calls while an approval manager
// decides them: a request for approval, a call that starts, a call that
// finished and a call that was denied. The backend's agent layer receives
// them through the ProtocolEmitter it installed and forwards them.
//
// Each event has a JSON form: one object whose "type" names the kind
// ("tool_approval_requested", "tool_running", "tool_completed",
// "tool_cancelled") followed by the fields in declared order.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/record.h"
#include "base/task.h"
#include "quro_types/types.h"

namespace quro::protocol {

// The engine waits for the user's answer to this call.
struct ToolApprovalRequested {
  std::string msg_id;
  std::string call_id;
  std::string tool_name;
  // The tool's own one-line account of the call; empty when it gives none.
  std::string description;
  base::Json input;
  types::ToolCategory category = types::ToolCategory::Exec;

  friend bool operator==(const ToolApprovalRequested&, const ToolApprovalRequested&) = default;
};

// The call starts running.
struct ToolRunning {
  std::string msg_id;
  std::string call_id;
  std::string tool_name;

  friend bool operator==(const ToolRunning&, const ToolRunning&) = default;
};

// The call finished; `output` is the result content handed to the model.
struct ToolCompleted {
  std::string msg_id;
  std::string call_id;
  std::string tool_name;
  std::string output;
  bool is_error = false;

  friend bool operator==(const ToolCompleted&, const ToolCompleted&) = default;
};

// The call was denied and does not run.
struct ToolCancelled {
  std::string msg_id;
  std::string call_id;
  std::string reason;

  friend bool operator==(const ToolCancelled&, const ToolCancelled&) = default;
};

using ProtocolEvent =
    std::variant<ToolApprovalRequested, ToolRunning, ToolCompleted, ToolCancelled>;

// Where the engine sends its events. A failed emit is the emitter's
// business: the engine ignores it and goes on.
class ProtocolEmitter {
 public:
  virtual ~ProtocolEmitter() = default;
  virtual base::Task<std::expected<void, std::string>> emit(ProtocolEvent event) = 0;
};

// The event as a JSON value (keys in ascending order).
base::Json to_json(const ProtocolEvent& event);
// The event as compact JSON text, "type" first, then the declared fields.
std::string to_json_text(const ProtocolEvent& event);

constexpr auto json_record(base::Tag<ToolApprovalRequested>) {
  using R = ToolApprovalRequested;
  return base::record<R>("ToolApprovalRequested", base::field("msg_id", &R::msg_id),
                         base::field("call_id", &R::call_id),
                         base::field("tool_name", &R::tool_name),
                         base::field("description", &R::description),
                         base::field("input", &R::input), base::field("category", &R::category));
}

constexpr auto json_record(base::Tag<ToolRunning>) {
  using R = ToolRunning;
  return base::record<R>("ToolRunning", base::field("msg_id", &R::msg_id),
                         base::field("call_id", &R::call_id),
                         base::field("tool_name", &R::tool_name));
}

constexpr auto json_record(base::Tag<ToolCompleted>) {
  using R = ToolCompleted;
  return base::record<R>("ToolCompleted", base::field("msg_id", &R::msg_id),
                         base::field("call_id", &R::call_id),
                         base::field("tool_name", &R::tool_name), base::field("output", &R::output),
                         base::field("is_error", &R::is_error));
}

constexpr auto json_record(base::Tag<ToolCancelled>) {
  using R = ToolCancelled;
  return base::record<R>("ToolCancelled", base::field("msg_id", &R::msg_id),
                         base::field("call_id", &R::call_id), base::field("reason", &R::reason));
}

constexpr auto json_union(base::Tag<ProtocolEvent>) {
  return base::tagged_union<ProtocolEvent>(
      "ProtocolEvent", "type", base::alternative<ToolApprovalRequested>("tool_approval_requested"),
      base::alternative<ToolRunning>("tool_running"),
      base::alternative<ToolCompleted>("tool_completed"),
      base::alternative<ToolCancelled>("tool_cancelled"));
}

}  // namespace quro::protocol
