#include "quroui_ai_agent/protocol/events/payloads.h"

#include <utility>

namespace quroui::ai_agent::events {

std::string_view debug_name(ToolCallStatus value) {
  switch (value) {
    case ToolCallStatus::Running:
      return "Running";
    case ToolCallStatus::Completed:
      return "Completed";
    case ToolCallStatus::Error:
      return "Error";
  }
  return {};
}

namespace {

// What the user reads about the tool call: its own "description" when the
// raw input is an object that has one as text, else the whole input.
std::string confirmation_description(const std::optional<base::Json>& raw_input) {
  if (!raw_input) return {};
  if (const std::string* description = base::string_member(*raw_input, "description")) {
    return *description;
  }
  return base::dump_compact(*raw_input);
}

}  // namespace

common::Confirmation AcpPermissionRequestData::to_confirmation() const {
  common::Confirmation out;
  out.id = tool_call.tool_call_id;
  out.call_id = tool_call.tool_call_id;
  out.title = tool_call.title;
  out.description = confirmation_description(tool_call.raw_input);
  if (tool_call.kind) out.command_type = std::string(base::wire_name(*tool_call.kind));
  out.options.reserve(options.size());
  for (const auto& option : options) {
    out.options.push_back(
        common::ConfirmationOption{option.name, base::Json(option.option_id), {}});
  }
  return out;
}

}  // namespace quroui::ai_agent::events
