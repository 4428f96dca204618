#include "quroui_channel/message_texts.h"

#include <algorithm>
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

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

namespace {

// The byte offset in `text` where its first `units` UTF-16 units end,
// backed up to a whole character a reader sees as one.
std::size_t reply_head_bytes(std::string_view text, std::size_t units) {
  std::size_t counted = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t width = byte >= 0xF0 ? 2 : 1;
    if (counted + width > units) break;
    counted += width;
  }
  // A character a reader sees as one that is longer than a whole part (a
  // letter under hundreds of marks) is cut between its code points.
  if (const auto whole = base::grapheme_floor(text, i); whole > 0) return whole;
  if (i > 0) return i;
  std::size_t end = 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end;
}

// Whether `line` opens or closes a fenced code block.
bool reply_fence_line(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first != std::string_view::npos && first <= 3 && line.substr(first).starts_with("```");
}

// The inline marks ("**", "`") left open at the end of `text`, in the
// order opened, each a character (closed in the reverse order): "*"
// stands for "**".
std::string reply_open_inline(std::string_view text) {
  std::string open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "```") == 0) {
      i += 2;
      continue;
    }
    const bool in_code = open.find('`') != std::string::npos;
    if (text[i] == '`') {
      if (in_code) {
        open.erase(open.find('`'), 1);
      } else {
        open += '`';
      }
    } else if (!in_code && text.compare(i, 2, "**") == 0) {
      if (const auto at = open.find('*'); at != std::string::npos) {
        open.erase(at, 1);
      } else {
        open += '*';
      }
      ++i;
    }
  }
  std::string marks;
  for (const char c : open) marks += c == '*' ? "**" : "`";
  return marks;
}

}  // namespace

std::vector<std::string> split_reply_text(std::string_view text, std::size_t max_units,
                                          std::size_t max_parts) {
  if (utf16_units(text) <= max_units || max_parts <= 1) return {std::string(text)};
  constexpr std::string_view kFenceClose = "\n```";
  std::vector<std::string> parts;
  std::string open_fence;  // the fence line a part starts inside, if any
  std::string carried;     // the inline marks a part starts inside
  std::size_t pos = 0;
  while (pos < text.size()) {
    const bool last_allowed = parts.size() + 1 == max_parts;
    const std::size_t notice = last_allowed ? utf16_units(kReplyCutNotice) : 0;
    std::string prefix = open_fence.empty() ? carried : open_fence + "\n";
    // A fence line too long to open a part again with is left off.
    if (!prefix.empty() && utf16_units(prefix) + kFenceClose.size() + notice >= max_units) {
      prefix.clear();
      open_fence.clear();
    }
    const std::string_view rest = text.substr(pos);
    if (utf16_units(prefix) + utf16_units(rest) <= max_units) {
      parts.push_back(prefix + std::string(rest));
      break;
    }
    const std::size_t reserve = utf16_units(prefix) + kFenceClose.size() + notice;
    const std::size_t room = max_units > reserve ? max_units - reserve : 1;
    const std::size_t head = reply_head_bytes(rest, room);
    // A paragraph's end, else a line's, else a word's, in the second half
    // of what fits; else all that fits.
    std::size_t cut = head;
    for (const std::string_view boundary : {"\n\n", "\n", " "}) {
      // A boundary right after what fits is as good: it is left off.
      const auto window = std::min(head + boundary.size(), rest.size());
      const auto at = rest.substr(0, window).rfind(boundary);
      if (at != std::string_view::npos && at > head / 2) {
        cut = at + boundary.size();
        break;
      }
    }
    const std::string_view piece = rest.substr(0, cut);
    for (std::size_t line_start = 0; line_start < piece.size();) {
      const auto line_end = std::min(piece.find('\n', line_start), piece.size());
      const auto line = piece.substr(line_start, line_end - line_start);
      if (reply_fence_line(line)) {
        open_fence = open_fence.empty() ? std::string(line) : std::string();
      }
      line_start = line_end + 1;
    }
    std::string part = prefix + std::string(piece);
    while (part.ends_with('\n') || part.ends_with(' ')) part.pop_back();
    // Bold and inline code cut in two are closed and opened again, so
    // that both parts show them (a code block is kept whole above).
    std::string reopen;
    if (open_fence.empty() && prefix.find("```") == std::string::npos) {
      reopen = reply_open_inline(part);
      for (auto it = reopen.rbegin(); it != reopen.rend(); ++it) part += *it;
    }
    if (!open_fence.empty()) part += kFenceClose;
    if (last_allowed) {
      parts.push_back(part + std::string(kReplyCutNotice));
      break;
    }
    parts.push_back(std::move(part));
    carried = std::move(reopen);
    pos += cut;
    while (pos < text.size() && (text[pos] == '\n' || text[pos] == ' ')) ++pos;
  }
  return parts;
}

}  // namespace quroui::channel
