// What an ACP agent sends the client: the input is the params of a
// `session/update` notification or of a `session/request_permission`
// request (JSON text; both readings are tried). Whatever reads is
// translated into stream events, the permission payload and its
// confirmation, and written.
// Checks: at most one event; its text form parses back to its value form;
// text chunks keep their text; a tool call update never carries a base64
// image result over the limit and a completed one marks an object output
// "completed"; the confirmation names the tool call and offers each option
// under its id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_ai_agent/protocol/events/translate.h"

namespace {

namespace acp = quroui::ai_agent::acp;
namespace events = quroui::ai_agent::events;

bool same_value(const std::string& text, const base::Json& value) {
  auto parsed = base::parse_json(text);
  return parsed && parsed->value == value;
}

void check_tool_call_update(const events::AcpToolCallUpdateData& update) {
  if (!update.raw_output || !update.raw_output->is_object()) return;
  const base::Json& output = *update.raw_output;
  if (const std::string* result = base::string_member(output, "result")) {
    const bool image = result->starts_with("iVBORw0KGgo") || result->starts_with("/9j/") ||
                       result->starts_with("UklGR") || result->starts_with("data:image/");
    fuzz::require(!image || result->size() <= events::kMaxInlineImageResultBytes,
                  "no base64 image over the limit is carried");
  }
  if (update.status == events::AcpToolCallStatus::Completed) {
    const std::string* status = base::string_member(output, "status");
    fuzz::require(status != nullptr && *status == "completed",
                  "a completed call marks its object output");
  }
}

void check_notification(const acp::SessionNotification& note) {
  const auto list = events::session_notification_to_events(note);
  fuzz::require(list.size() <= 1, "an update gives at most one event");
  const auto one = events::session_notification_to_event(note);
  fuzz::require(list.empty() != one.has_value(), "the list and the single form agree");
  if (!one) return;

  const events::AgentStreamEvent& event = *one;
  fuzz::require(list[0] == event, "both forms give the same event");
  fuzz::require(!event.type_name().empty(), "every event has a type name");
  fuzz::require(same_value(event.to_json(), event.to_value()),
                "the text form reads back as the value form");

  if (const auto* chunk = std::get_if<acp::AgentMessageChunk>(&note.update)) {
    const auto* content = event.get_if<events::EventType::Content>();
    fuzz::require(
        content != nullptr && content->content == std::get<acp::TextContent>(chunk->content).text,
        "a text chunk is carried as it came");
  }
  if (const auto* call = event.get_if<events::EventType::AcpToolCall>()) {
    fuzz::require(call->session_id == note.session_id, "a tool call event names its session");
    if (call->update.session_update == events::AcpToolCallSessionUpdateKind::ToolCallUpdate) {
      check_tool_call_update(call->update);
    } else {
      fuzz::require(!call->update.raw_output.has_value(), "an announcement carries no output");
    }
  }
}

void check_permission(const acp::RequestPermissionRequest& request) {
  const events::AcpPermissionRequestData data = events::permission_request_to_event_data(request);
  const events::AcpPermissionEventData payload(data);
  fuzz::require(same_value(base::write_json(payload), base::to_value(payload)),
                "the permission payload's text reads back as its value");
  fuzz::require(data.options.size() == request.options.size(), "every option is kept");

  const quroui::common::Confirmation confirmation = data.to_confirmation();
  fuzz::require(confirmation.id == request.tool_call.tool_call_id &&
                    confirmation.call_id == request.tool_call.tool_call_id,
                "the confirmation names the tool call");
  fuzz::require(!confirmation.action.has_value(), "a confirmation has no action");
  fuzz::require(confirmation.options.size() == request.options.size(), "one answer per option");
  for (std::size_t i = 0; i < request.options.size(); ++i) {
    fuzz::require(confirmation.options[i].value == base::Json(request.options[i].option_id),
                  "an answer is its option id");
  }
  const events::AcpPermissionEventData asked(confirmation);
  fuzz::require(same_value(base::write_json(asked), base::to_value(asked)),
                "the confirmation's text reads back as its value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = base::parse_json(fuzz::as_text(data, size));
  if (!parsed) return 0;
  if (auto note = base::read_parsed<acp::SessionNotification>(*parsed)) check_notification(*note);
  if (auto request = base::read_parsed<acp::RequestPermissionRequest>(*parsed)) {
    check_permission(*request);
  }
  return 0;
}
