#include "quroui_channel/message_texts.h"

#include <array>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/protocol/events/payloads.h"

namespace quroui::channel {
namespace {

using ai_agent::events::EventType;

constexpr std::string_view kMessageServiceLog = "quroui_channel::message_service";

std::string_view tool_status_text(ai_agent::events::ToolCallStatus status) {
  switch (status) {
    case ai_agent::events::ToolCallStatus::Running:
      return "Running";
    case ai_agent::events::ToolCallStatus::Completed:
      return "Completed";
    case ai_agent::events::ToolCallStatus::Error:
      return "Error";
  }
  return "Running";
}

std::string_view platform_short_name(api_types::PluginType platform) {
  switch (platform) {
    case api_types::PluginType::Telegram:
      return "tg";
    case api_types::PluginType::Lark:
      return "lark";
    case api_types::PluginType::Dingtalk:
      return "ding";
    case api_types::PluginType::Weixin:
      return "wx";
    case api_types::PluginType::Slack:
      return "slack";
    case api_types::PluginType::Discord:
      return "discord";
  }
  return "tg";
}

// The first `limit` bytes of `text`, backed up to the start of a character
// that would be split.
std::string_view first_bytes_whole(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto len = base::utf8_sequence_length(text.substr(end));
    const std::size_t step = len == 0 ? 1 : len;
    if (end + step > limit) break;
    end += step;
  }
  return text.substr(0, end);
}

StreamPermission permission_answer(const ai_agent::events::AcpPermissionRequestData& asked) {
  using Kind = ai_agent::events::AcpPermissionOptionKind;
  StreamPermission answer;
  answer.call_id = asked.tool_call.tool_call_id;
  answer.title = asked.tool_call.title && !base::trim_unicode(*asked.tool_call.title).empty()
                     ? *asked.tool_call.title
                     : asked.tool_call.tool_call_id;
  const auto first_of = [&](Kind kind) -> const ai_agent::events::AcpPermissionOptionData* {
    for (const auto& option : asked.options)
      if (option.kind == kind) return &option;
    return nullptr;
  };
  const auto* chosen = first_of(Kind::AllowOnce);
  if (!chosen) chosen = first_of(Kind::AllowAlways);
  answer.allowed = chosen != nullptr;
  if (!chosen) chosen = first_of(Kind::RejectOnce);
  if (!chosen) chosen = first_of(Kind::RejectAlways);
  if (chosen) {
    answer.option_id = chosen->option_id;
    answer.option_name = chosen->name;
  }
  return answer;
}

}  // namespace

std::optional<StreamAction> process_stream_event(const ai_agent::events::AgentStreamEvent& event) {
  if (const auto* c = event.get_if<EventType::Content>()) return StreamContent{c->content};
  if (const auto* t = event.get_if<EventType::ToolCall>()) {
    return StreamToolCall{t->name, std::string(tool_status_text(t->status))};
  }
  if (const auto* t = event.get_if<EventType::Thinking>()) return StreamThinking{t->content};
  if (event.is(EventType::Finish)) return StreamFinish{};
  if (const auto* e = event.get_if<EventType::Error>()) return StreamError{e->message};
  if (const auto* p = event.get_if<EventType::AcpPermission>()) {
    const auto* asked = std::get_if<ai_agent::events::AcpPermissionRequestData>(p);
    if (!asked) return std::nullopt;
    return permission_answer(*asked);
  }
  return std::nullopt;
}

std::string permission_notice(const StreamPermission& permission) {
  std::string notice = permission.allowed ? "🔓 Allowed: " : "🚫 Refused: ";
  notice += permission.title;
  if (!permission.option_name.empty()) notice += " (" + permission.option_name + ")";
  return notice;
}

api_types::UnifiedOutgoingMessage build_thinking_message() {
  auto m = build_streaming_message(std::string(kThinkingText));
  m.streamed = true;
  return m;
}

api_types::UnifiedOutgoingMessage build_streaming_message(std::string text) {
  api_types::UnifiedOutgoingMessage m;
  m.text = std::move(text);
  m.message_type = api_types::OutgoingMessageType::Text;
  return m;
}

api_types::UnifiedOutgoingMessage build_final_message(std::string text) {
  api_types::UnifiedOutgoingMessage m;
  m.text = std::move(text);
  m.message_type = api_types::OutgoingMessageType::Buttons;
  m.buttons = api_types::ButtonRows{{
      {"🔄 Regenerate", "chat.regenerate", std::nullopt},
      {"▶️ Continue", "chat.continue", std::nullopt},
      {"➕ New Session", "session.new", std::nullopt},
  }};
  return m;
}

ChannelResult<common::AgentType> parse_agent_type(std::string_view agent_type) {
  if (agent_type == "acp") return common::AgentType::Acp;
  static constexpr std::array<std::string_view, 5> kRetired = {"gemini", "remote", "qurors",
                                                               "nanobot", "openclaw-gateway"};
  for (const auto retired : kRetired) {
    if (agent_type == retired) {
      return std::unexpected(
          ChannelError::make(ChannelError::Kind::InvalidConfig,
                             "This agent type is no longer supported for new conversations."));
    }
  }
  base::log::warn(kMessageServiceLog, "unknown agent type, defaulting to Acp",
                  {{"agent_type", agent_type}});
  return common::AgentType::Acp;
}

base::Json build_channel_extra(const std::optional<std::string>& backend) {
  base::Json extra = base::Json::object();
  extra["session_mode"] = "yolo";
  if (backend) extra["backend"] = *backend;
  return extra;
}

std::string channel_conversation_name(api_types::PluginType platform, std::string_view agent_type,
                                      const std::optional<std::string>& backend,
                                      const std::optional<std::string>& chat_id) {
  std::string name(platform_short_name(platform));
  if (!agent_type.empty()) {
    name += '-';
    name += agent_type;
  }
  if (agent_type == "acp" && backend) {
    name += '-';
    name += *backend;
  }
  if (chat_id) {
    name += '-';
    name += first_bytes_whole(*chat_id, 8);
  }
  return name;
}

std::string list_in_words(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string not_passed_reply(const std::vector<std::string>& not_passed) {
  return "📎 Only text reaches the agent, so " + list_in_words(not_passed) +
         " was not passed on. Send your question as text; a caption written with a photo or a "
         "file is passed on.";
}

std::string agent_text_of(const api_types::UnifiedIncomingMessage& message) {
  std::string text = message.content.text;
  std::vector<std::string> notes;
  if (message.text_from_voice) {
    notes.push_back(
        "This text was recognised from the user's voice note; the recording itself was not "
        "passed on.");
  }
  if (!message.not_passed.empty()) {
    notes.push_back("The user's message also held " + list_in_words(message.not_passed) +
                    ", which could not be passed on; only the text above was.");
  }
  for (const auto& note : notes) text += "\n\n[" + note + "]";
  return text;
}

}  // namespace quroui::channel
