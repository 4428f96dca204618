// Translation of what an ACP agent reports into the program's own stream
// events: `session/update` notifications become at most one AgentStreamEvent,
// `session/request_permission` requests become the request form of the
// acp_permission payload (and, through AcpPermissionRequestData::
// to_confirmation, the question put to the user).
//
// Pure functions over records the caller owns: no state, no I/O, no logging,
// and no input makes them fail. What the events cannot carry (non-text
// content blocks, terminal items, location line numbers) is dropped; a path
// that is not valid UTF-8 is carried with U+FFFD in place of the bad bytes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"

namespace quroui::ai_agent::events {

// A tool result string longer than this many bytes that holds base64 image
// data is never carried in an event (see session_notification_to_event).
inline constexpr std::size_t kMaxInlineImageResultBytes = 65536;

// The event one `session/update` notification produces, if any:
//   user_message_chunk                  none
//   agent_message_chunk (text block)    content {content}; other blocks: none
//   agent_thought_chunk (text block)    thinking {content, status "in_progress"}
//   tool_call / tool_call_update        acp_tool_call (see below)
//   plan                                plan {session_id, entries as the protocol writes them}
//   available_commands_update           available_commands {commands}
//   current_mode_update                 acp_mode_info, the update as the protocol writes it
//   config_option_update                acp_config_option, likewise
//   session_info_update                 acp_session_info, likewise
//   usage_update                        acp_context_usage, likewise
//
// A tool call announcement carries its title, kind, status, raw input, mapped
// content and locations, never its raw output. A tool call update carries
// what it has; when its raw output is an object, a base64 image "result" of
// more than kMaxInlineImageResultBytes bytes is replaced by "result_omitted",
// "result_omitted_reason" and "result_bytes", an image the agent saved
// ("saved_path") is described under "image" (insert_image_output), and a call
// whose output names an image file is reported completed unless it failed.
std::optional<AgentStreamEvent> session_notification_to_event(
    const acp::SessionNotification& notification);

// The same as a list: empty, or exactly one event.
std::vector<AgentStreamEvent> session_notification_to_events(
    const acp::SessionNotification& notification);

// The request form of the acp_permission payload: the session id, the tool
// call (status, title, raw input and output copied as they came; kind,
// content and locations mapped as for tool call events) and every option in
// order through map_permission_option.
AcpPermissionRequestData permission_request_to_event_data(
    const acp::RequestPermissionRequest& request);

// One permission option: id, name, kind value for value, `_meta`.
AcpPermissionOptionData map_permission_option(const acp::PermissionOption& option);

// Sets `output["image"]` (replacing any value) to {"path": path as given,
// "mime_type": from the ASCII-lowercased ending (.jpg/.jpeg, .webp, .gif,
// else image/png), "source": "codex_image_generation"}. A value that is not
// an object is left alone.
void insert_image_output(base::Json& output, std::string_view path);

// The protocol's tool kind folded into the three kinds the UI knows.
AcpToolCallKind map_tool_kind(acp::ToolKind kind);

}  // namespace quroui::ai_agent::events
