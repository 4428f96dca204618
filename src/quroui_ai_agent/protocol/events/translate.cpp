#include "quroui_ai_agent/protocol/events/translate.h"

#include <array>
#include <string>
#include <utility>

#include "base/record.h"
#include "base/utf8.h"

namespace quroui::ai_agent::events {

namespace {

// Openings of base64 PNG, JPEG and WebP data and of an image data URL.
constexpr std::array<std::string_view, 4> kImageBase64Prefixes = {"iVBORw0KGgo", "/9j/", "UklGR",
                                                                  "data:image/"};
constexpr std::array<std::string_view, 5> kImageFileSuffixes = {".png", ".jpg", ".jpeg", ".webp",
                                                                ".gif"};

// Whether `path` ends with one of `suffixes` (lower case), ignoring ASCII case.
bool path_ends_with_any(std::string_view path, const auto& suffixes) {
  for (std::string_view suffix : suffixes) {
    if (path.size() < suffix.size()) continue;
    const std::string_view tail = path.substr(path.size() - suffix.size());
    bool equal = true;
    for (std::size_t i = 0; i < suffix.size() && equal; ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      equal = c == suffix[i];
    }
    if (equal) return true;
  }
  return false;
}

// The value of `To` whose wire name is that of `value`: the enumerations of
// the events list the protocol's values under the same names.
template <class To, class From>
To same_named(From value) {
  return base::from_wire_name<To>(base::wire_name(value)).value_or(To{});
}

std::optional<AcpToolCallKind> map_optional_kind(
    const base::Lenient<std::optional<acp::LenientToolKind>>& kind) {
  if (!kind.value) return std::nullopt;
  return map_tool_kind(kind.value->value);
}

// Text content and diffs, in order; everything else is dropped. Absent when
// nothing is left.
std::optional<std::vector<AcpToolCallContentItem>> map_content(
    const std::vector<acp::ToolCallContent>& items) {
  std::vector<AcpToolCallContentItem> out;
  for (const auto& item : items) {
    if (const auto* block = std::get_if<acp::ToolCallContentBlock>(&item)) {
      if (const auto* text = std::get_if<acp::TextContent>(&block->content)) {
        out.emplace_back(AcpToolCallTextContent{{AcpToolCallTextBlockType::Text, text->text}});
      }
    } else if (const auto* diff = std::get_if<acp::Diff>(&item)) {
      out.emplace_back(
          AcpToolCallDiff{base::utf8_lossy(diff->path), diff->old_text, diff->new_text});
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Paths only, in order; absent when there are none.
std::optional<std::vector<AcpToolCallLocationItem>> map_locations(
    const std::vector<acp::ToolCallLocation>& locations) {
  if (locations.empty()) return std::nullopt;
  std::vector<AcpToolCallLocationItem> out;
  out.reserve(locations.size());
  for (const auto& location : locations) out.push_back({base::utf8_lossy(location.path)});
  return out;
}

bool is_image_base64(const base::Json& value) {
  const auto* text = value.get_ptr<const std::string*>();
  if (text == nullptr || text->size() <= kMaxInlineImageResultBytes) return false;
  for (std::string_view prefix : kImageBase64Prefixes) {
    if (text->starts_with(prefix)) return true;
  }
  return false;
}

// Keeps large base64 images out of the event stream and describes an image
// the agent saved to a file. `output` is an object: the event's own copy.
void reduce_image_output(base::Json& output) {
  std::optional<std::string> saved_path;
  if (const std::string* path = base::string_member(output, "saved_path"); path && !path->empty()) {
    saved_path = *path;
  }
  auto result = output.find("result");
  if (result != output.end() && is_image_base64(*result)) {
    const std::size_t bytes = result->get_ref<const std::string&>().size();
    output.erase(result);
    output["result_omitted"] = true;
    output["result_omitted_reason"] = "image_base64";
    output["result_bytes"] = bytes;
    if (saved_path) insert_image_output(output, *saved_path);
  } else if (!output.contains("image") && saved_path &&
             path_ends_with_any(*saved_path, kImageFileSuffixes)) {
    insert_image_output(output, *saved_path);
  }
}

// An output that names an image file means the call is done, unless the
// agent said it failed or already finished; a completed call's output says so too.
std::optional<AcpToolCallStatus> settle_status(std::optional<AcpToolCallStatus> status,
                                               std::optional<base::Json>& raw_output) {
  const bool object_output = raw_output && raw_output->is_object();
  if (object_output && (!status || *status == AcpToolCallStatus::Pending ||
                        *status == AcpToolCallStatus::InProgress)) {
    auto image = raw_output->find("image");
    if (image != raw_output->end()) {
      const std::string* path = base::string_member(*image, "path");
      if (path != nullptr && !path->empty()) status = AcpToolCallStatus::Completed;
    }
  }
  if (object_output && status == AcpToolCallStatus::Completed) {
    (*raw_output)["status"] = "completed";
  }
  return status;
}

AgentStreamEvent tool_call_event(const std::string& session_id, const acp::Meta& meta,
                                 AcpToolCallSessionUpdateKind kind, AcpToolCallFields fields) {
  AcpToolCallEventData data;
  data.session_id = session_id;
  data.meta = meta;
  static_cast<AcpToolCallFields&>(data.update) = std::move(fields);
  data.update.session_update = kind;
  return AgentStreamEvent::make<EventType::AcpToolCall>(std::move(data));
}

// An announcement always has a title, kind and status; a raw output sent
// with it is not carried.
AcpToolCallFields announced_fields(const acp::ToolCall& call) {
  AcpToolCallFields out;
  out.tool_call_id = call.tool_call_id;
  out.title = call.title;
  out.kind = map_tool_kind(call.kind.value);
  out.status = same_named<AcpToolCallStatus>(call.status.value);
  out.raw_input = call.raw_input;
  out.content = map_content(call.content.items);
  out.locations = map_locations(call.locations.items);
  return out;
}

// The members an update carries, copied or mapped; absent stays absent.
AcpToolCallFields changed_fields(const acp::ToolCallUpdate& call) {
  AcpToolCallFields out;
  out.tool_call_id = call.tool_call_id;
  if (call.status.value) out.status = same_named<AcpToolCallStatus>(*call.status.value);
  out.title = call.title;
  out.kind = map_optional_kind(call.kind);
  out.raw_input = call.raw_input;
  out.raw_output = call.raw_output;
  if (call.content) out.content = map_content(call.content->items);
  if (call.locations) out.locations = map_locations(call.locations->items);
  return out;
}

AgentStreamEvent tool_call_changed(const std::string& session_id, const acp::ToolCallUpdate& call) {
  AcpToolCallFields fields = changed_fields(call);
  if (fields.raw_output && fields.raw_output->is_object()) reduce_image_output(*fields.raw_output);
  fields.status = settle_status(fields.status, fields.raw_output);
  return tool_call_event(session_id, call.meta, AcpToolCallSessionUpdateKind::ToolCallUpdate,
                         std::move(fields));
}

const std::string* chunk_text(const acp::ContentBlock& block) {
  const auto* text = std::get_if<acp::TextContent>(&block);
  return text != nullptr ? &text->text : nullptr;
}

// The record as the protocol writes it. The record writer cannot fail, so
// the null that a failed conversion would give never occurs here.
template <EventType T, class Record>
AgentStreamEvent as_json_event(const Record& record) {
  return AgentStreamEvent::make<T>(base::to_value(record));
}

}  // namespace

AcpToolCallKind map_tool_kind(acp::ToolKind kind) {
  switch (kind) {
    case acp::ToolKind::Read:
    case acp::ToolKind::Search:
      return AcpToolCallKind::Read;
    case acp::ToolKind::Edit:
    case acp::ToolKind::Delete:
    case acp::ToolKind::Move:
      return AcpToolCallKind::Edit;
    case acp::ToolKind::Execute:
    case acp::ToolKind::Think:
    case acp::ToolKind::Fetch:
    case acp::ToolKind::SwitchMode:
    case acp::ToolKind::Other:
      return AcpToolCallKind::Execute;
  }
  return AcpToolCallKind::Execute;
}

void insert_image_output(base::Json& output, std::string_view path) {
  if (!output.is_object()) return;
  std::string_view mime_type = "image/png";
  if (path_ends_with_any(path, std::array<std::string_view, 2>{".jpg", ".jpeg"})) {
    mime_type = "image/jpeg";
  } else if (path_ends_with_any(path, std::array<std::string_view, 1>{".webp"})) {
    mime_type = "image/webp";
  } else if (path_ends_with_any(path, std::array<std::string_view, 1>{".gif"})) {
    mime_type = "image/gif";
  }
  base::Json image = base::Json::object();
  image["path"] = std::string(path);
  image["mime_type"] = mime_type;
  image["source"] = "codex_image_generation";
  output["image"] = std::move(image);
}

std::optional<AgentStreamEvent> session_notification_to_event(
    const acp::SessionNotification& notification) {
  const std::string& session_id = notification.session_id;
  return std::visit(
      [&](const auto& update) -> std::optional<AgentStreamEvent> {
        using U = std::decay_t<decltype(update)>;
        if constexpr (std::is_same_v<U, acp::AgentMessageChunk>) {
          if (const std::string* text = chunk_text(update.content)) {
            return AgentStreamEvent::content(*text);
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<U, acp::AgentThoughtChunk>) {
          if (const std::string* text = chunk_text(update.content)) {
            return AgentStreamEvent::make<EventType::Thinking>(
                {*text, std::nullopt, std::nullopt, "in_progress"});
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<U, acp::ToolCallStarted>) {
          return tool_call_event(session_id, update.meta, AcpToolCallSessionUpdateKind::ToolCall,
                                 announced_fields(update));
        } else if constexpr (std::is_same_v<U, acp::ToolCallChanged>) {
          return tool_call_changed(session_id, update);
        } else if constexpr (std::is_same_v<U, acp::Plan>) {
          PlanEventData plan;
          plan.session_id = session_id;
          plan.entries.reserve(update.entries.items.size());
          for (const auto& entry : update.entries.items) {
            plan.entries.push_back(base::to_value(entry));
          }
          return AgentStreamEvent::make<EventType::Plan>(std::move(plan));
        } else if constexpr (std::is_same_v<U, acp::AvailableCommandsUpdate>) {
          return AgentStreamEvent::make<EventType::AvailableCommands>(
              {base::to_value(update.available_commands)});
        } else if constexpr (std::is_same_v<U, acp::CurrentModeUpdate>) {
          return as_json_event<EventType::AcpModeInfo>(update);
        } else if constexpr (std::is_same_v<U, acp::ConfigOptionUpdate>) {
          return as_json_event<EventType::AcpConfigOption>(update);
        } else if constexpr (std::is_same_v<U, acp::SessionInfoUpdate>) {
          return as_json_event<EventType::AcpSessionInfo>(update);
        } else if constexpr (std::is_same_v<U, acp::UsageUpdate>) {
          return as_json_event<EventType::AcpContextUsage>(update);
        } else {
          static_assert(std::is_same_v<U, acp::UserMessageChunk>, "every update kind is handled");
          return std::nullopt;
        }
      },
      static_cast<const acp::SessionUpdate::variant&>(notification.update));
}

std::vector<AgentStreamEvent> session_notification_to_events(
    const acp::SessionNotification& notification) {
  std::vector<AgentStreamEvent> out;
  if (auto event = session_notification_to_event(notification)) out.push_back(std::move(*event));
  return out;
}

AcpPermissionOptionData map_permission_option(const acp::PermissionOption& option) {
  return {option.option_id, option.name, same_named<AcpPermissionOptionKind>(option.kind),
          option.meta};
}

AcpPermissionRequestData permission_request_to_event_data(
    const acp::RequestPermissionRequest& request) {
  AcpPermissionRequestData out;
  out.session_id = request.session_id;
  out.meta = request.meta;

  // Copied as the agent sent it: the update rules for images and status
  // apply to tool call events only.
  static_cast<AcpToolCallFields&>(out.tool_call) = changed_fields(request.tool_call);
  out.tool_call.meta = request.tool_call.meta;

  out.options.reserve(request.options.size());
  for (const auto& option : request.options) out.options.push_back(map_permission_option(option));
  return out;
}

}  // namespace quroui::ai_agent::events
