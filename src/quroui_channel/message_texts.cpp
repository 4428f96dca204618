#include "quroui_channel/message_texts.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_channel/markdown_fences.h"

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

// The inline marks ("**", "`") of prose, opened and closed in turn: `open`
// holds those still open, in the order opened, each a character ("*"
// stands for "**").
void reply_scan_inline(std::string_view prose, std::string& open) {
  for (std::size_t i = 0; i < prose.size(); ++i) {
    if (prose.compare(i, 3, "```") == 0) {
      i += 2;
      continue;
    }
    const bool in_code = open.find('`') != std::string::npos;
    if (prose[i] == '`') {
      if (in_code) {
        open.erase(open.find('`'), 1);
      } else {
        open += '`';
      }
    } else if (!in_code && prose.compare(i, 2, "**") == 0) {
      if (const auto at = open.find('*'); at != std::string::npos) {
        open.erase(at, 1);
      } else {
        open += '*';
      }
      ++i;
    }
  }
}

std::string reply_marks(std::string_view open) {
  std::string marks;
  for (const char c : open) marks += c == '*' ? "**" : "`";
  return marks;
}

// Room at the end of a part that ends in prose: the inline marks it closes.
constexpr std::size_t kReplyMarksRoom = 4;

// Where a reply is cut into parts. A code block is cut only at the end of
// one of its lines (a line longer than a part excepted): the part closes
// it with its own fence, the next opens it again with its opening line,
// and no character of the code is left out or added, so the parts' code
// joined is the reply's. A block whose opening line leaves no room for
// code in a part is cut as text. Prose is never cut where the next part
// would start with a fence line that was none.
class ReplyCutter {
 public:
  explicit ReplyCutter(std::string_view text)
      : text_(text), blocks_(fenced_code_blocks(text)), as_text_(blocks_.size(), false) {}

  // The block whose opening line, code or closing line holds `at`, unless
  // it is read as text.
  const FencedBlock* block_around(std::size_t at) const {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), at,
                               [](std::size_t p, const FencedBlock& b) { return p < b.begin; });
    if (it == blocks_.begin()) return nullptr;
    --it;
    if (at >= it->end || as_text(*it)) return nullptr;
    return &*it;
  }
  // The block whose code `pos` lies in: a part starting there opens it
  // again.
  const FencedBlock* continued_at(std::size_t pos) const {
    const auto* block = block_around(pos);
    return block && block->code_begin <= pos && pos < block->code_end ? block : nullptr;
  }
  // The block a part ending before `cut` ends inside of: the part closes it.
  const FencedBlock* ended_in(std::size_t cut) const {
    const auto* block = cut > 0 ? block_around(cut - 1) : nullptr;
    return block && block->code_begin < cut && cut <= block->code_end ? block : nullptr;
  }
  void read_as_text(const FencedBlock& block) {
    as_text_[static_cast<std::size_t>(&block - blocks_.data())] = true;
  }

  // The room a part holding text[pos, end) keeps at its end: for the
  // inline marks it may close, or for a line feed and the fence of a block
  // it may end in.
  std::size_t closing_room(std::size_t pos, std::size_t end) const {
    std::size_t room = kReplyMarksRoom;
    for (auto it = first_block_after(pos); it != blocks_.end() && it->begin < end; ++it) {
      if (!as_text(*it)) room = std::max(room, 1 + it->indented_fence.size());
    }
    return room;
  }

  // Where the part that starts at `pos` ends, given that text[pos, end)
  // fits in it (with a line feed or space after it, which is dropped).
  std::size_t choose(std::size_t pos, std::size_t end);

  // Where the part after prose cut before `cut` starts: the line feeds and
  // a word's spaces between the two go, a line's indent stays.
  std::size_t next_start(std::size_t cut) const {
    std::size_t start = cut;
    bool line_start = cut == 0 || text_[cut - 1] == '\n';
    std::size_t at = cut;
    for (; at < text_.size() && !block_around(at); ++at) {
      if (text_[at] == '\n') {
        start = at + 1;
        line_start = true;
      } else if (text_[at] != ' ') {
        return line_start ? start : at;
      }
    }
    return at;  // a block's opening line, or the end: only white space was left
  }

  // The inline marks open at `cut` in the prose of text[pos, cut), `open`
  // holding those open at `pos`. A block ends the paragraph, and with it
  // every mark.
  void scan_prose(std::size_t pos, std::size_t cut, std::string& open) const {
    for (auto it = first_block_after(pos); it != blocks_.end() && it->begin < cut; ++it) {
      if (as_text(*it)) continue;
      if (it->begin > pos) reply_scan_inline(text_.substr(pos, it->begin - pos), open);
      open.clear();
      pos = std::max(pos, it->end);
    }
    if (pos < cut) reply_scan_inline(text_.substr(pos, cut - pos), open);
  }

 private:
  bool as_text(const FencedBlock& block) const {
    return as_text_[static_cast<std::size_t>(&block - blocks_.data())];
  }
  // The first block that ends after `pos`.
  std::vector<FencedBlock>::const_iterator first_block_after(std::size_t pos) const {
    return std::upper_bound(blocks_.begin(), blocks_.end(), pos,
                            [](std::size_t p, const FencedBlock& b) { return p < b.end; });
  }
  // Whether a part starting in the middle of a line at `at` (after the
  // spaces next_start leaves off) would open with a fence line.
  bool starts_fence(std::size_t at) const {
    while (at < text_.size() && text_[at] == ' ') ++at;
    if (at >= text_.size() || (text_[at] != '`' && text_[at] != '~')) return false;
    const auto feed = std::min(text_.find('\n', at), text_.size());
    return opens_fenced_block(text_.substr(at, feed - at));
  }
  // Whether a part may end before `cut`: in prose, before a block or after
  // it, or in a block's code at the end of a line.
  bool may_cut(std::size_t cut) const {
    const auto* block = block_around(cut - 1);
    if (!block || cut == block->end) return text_[cut - 1] == '\n' || !starts_fence(cut);
    if (cut <= block->code_begin || cut > block->code_end) return false;
    return text_[cut - 1] == '\n';
  }
  // A cut at a line end in code after a line that neither is blank nor
  // ends in white space: Telegram drops the white space at a message's
  // end, and a blank line or the spaces of a part's last line would go.
  bool clean_code_cut(std::size_t cut) const {
    std::size_t last = cut - 1;  // the line feed
    if (last > 0 && text_[last - 1] == '\r') --last;
    return last > 0 && text_[last - 1] != '\n' && text_[last - 1] != ' ' && text_[last - 1] != '\t';
  }
  // A cut inside prose backed off (a character at a time) until the next
  // part would not open with a fence line; `end` itself when none is.
  std::size_t clear_of_fences(std::size_t pos, std::size_t end) const {
    for (std::size_t cut = end; cut > pos && text_[cut - 1] != '\n';) {
      if (!starts_fence(cut)) return cut;
      do {
        --cut;
      } while (cut > pos && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80);
    }
    return end;
  }

  std::string_view text_;
  std::vector<FencedBlock> blocks_;
  std::vector<bool> as_text_;
};

std::size_t ReplyCutter::choose(std::size_t pos, std::size_t end) {
  const std::size_t head = end - pos;
  // A paragraph's end, else a line's, else a word's, in the second half
  // of what fits. In code only a line end is one, before a blank line
  // rather than after it; its line feed is the code's, and takes the room
  // kept for the one before the closing fence.
  const auto last_at = [&](std::string_view boundary, auto&& take) -> std::optional<std::size_t> {
    // A boundary right after what fits is as good: it is left off.
    const auto window = text_.substr(0, std::min(end + boundary.size(), text_.size()));
    for (auto at = window.rfind(boundary); at != std::string_view::npos && at > pos + head / 2;
         at = at == 0 ? std::string_view::npos : window.rfind(boundary, at - 1)) {
      if (auto cut = take(at)) return cut;
    }
    return std::nullopt;
  };
  const auto prose_cut = [&](std::size_t cut) -> std::optional<std::size_t> {
    if (may_cut(cut) && !ended_in(cut)) return cut;
    return std::nullopt;
  };
  const auto code_cut = [&](std::size_t cut) -> std::optional<std::size_t> {
    if (cut <= end + 1 && may_cut(cut) && ended_in(cut) && clean_code_cut(cut)) return cut;
    return std::nullopt;
  };
  if (auto cut = last_at("\n\n", [&](std::size_t at) {
        if (auto prose = prose_cut(at + 2)) return prose;
        return code_cut(at + 1);
      })) {
    return *cut;
  }
  if (auto cut = last_at("\n", [&](std::size_t at) {
        if (auto prose = prose_cut(at + 1)) return prose;
        return code_cut(at + 1);
      })) {
    return *cut;
  }
  if (auto cut = last_at(" ", [&](std::size_t at) { return prose_cut(at + 1); })) return *cut;
  // What fits ends in a block: all of its code (its own closing line left
  // off: the part's closes it), else any line end of its code that fits,
  // else before the block, else inside one of its lines.
  if (const auto* block = block_around(end - 1)) {
    const std::size_t from = std::max(pos, block->code_begin);
    if (end > block->code_end && block->code_end > from) return block->code_end;
    if (end > from && end <= block->code_end) {
      const auto code = text_.substr(0, end + 1);
      for (const bool clean : {true, false}) {
        for (auto at = code.rfind('\n'); at != std::string_view::npos && at >= from;
             at = at == 0 ? std::string_view::npos : code.rfind('\n', at - 1)) {
          if (!clean || clean_code_cut(at + 1)) return at + 1;
        }
      }
      if (block->begin > pos) return block->begin;
      return end;
    }
    if (block->begin > pos) return block->begin;
    // Its opening line alone fills a part.
    if (end <= block->code_begin) read_as_text(*block);
  }
  return clear_of_fences(pos, end);
}

}  // namespace

std::vector<std::string> split_reply_text(std::string_view text, std::size_t max_units,
                                          std::size_t max_parts) {
  if (utf16_units(text) <= max_units || max_parts <= 1) return {std::string(text)};
  ReplyCutter cutter(text);
  std::vector<std::string> parts;
  std::string open_marks;  // the inline marks a part starts inside
  std::size_t pos = 0;
  while (pos < text.size()) {
    const bool last_allowed = parts.size() + 1 == max_parts;
    const std::size_t notice = last_allowed ? utf16_units(kReplyCutNotice) : 0;
    std::string prefix;
    if (const auto* block = cutter.continued_at(pos)) {
      prefix = std::string(block->opening) + "\n";
      // A fence line too long to open a part again with is left off: the
      // rest of the block is cut as text.
      if (utf16_units(prefix) + 1 + utf16_units(block->indented_fence) + notice >= max_units) {
        cutter.read_as_text(*block);
        prefix.clear();
      }
    } else if (!open_marks.empty()) {
      prefix = reply_marks(open_marks);
      // Marks are not opened again before a block, nor where they would
      // make the part's first line a fence line.
      const auto feed = std::min(text.find('\n', pos), text.size());
      if (cutter.block_around(pos) ||
          opens_fenced_block(prefix + std::string(text.substr(pos, feed - pos)))) {
        prefix.clear();
        open_marks.clear();
      }
    }
    const std::string_view rest = text.substr(pos);
    if (utf16_units(prefix) + utf16_units(rest) <= max_units) {
      parts.push_back(prefix + std::string(rest));
      break;
    }
    const auto end_within = [&](std::size_t room) {
      const std::size_t reserve = utf16_units(prefix) + room + notice;
      return pos + reply_head_bytes(rest, max_units > reserve ? max_units - reserve : 1);
    };
    std::size_t end = end_within(kReplyMarksRoom);
    if (const auto room = cutter.closing_room(pos, end); room > kReplyMarksRoom) {
      end = end_within(room);
    }
    const std::size_t cut = cutter.choose(pos, end);
    std::string part = prefix + std::string(text.substr(pos, cut - pos));
    std::size_t next = cut;
    if (const auto* block = cutter.ended_in(cut)) {
      if (!part.ends_with('\n')) part += '\n';
      part += block->indented_fence;
      open_marks.clear();
      // Its own closing line is the part's.
      if (cut == block->code_end) next = block->end;
      if (next == block->end) next = cutter.next_start(next);
    } else {
      while (part.ends_with('\n') || part.ends_with(' ')) part.pop_back();
      // Bold and inline code cut in two are closed and opened again, so
      // that both parts show them.
      cutter.scan_prose(pos, cut, open_marks);
      for (auto it = open_marks.rbegin(); it != open_marks.rend(); ++it) {
        part += *it == '*' ? "**" : "`";
      }
      next = cutter.next_start(cut);
    }
    if (last_allowed) {
      parts.push_back(part + std::string(kReplyCutNotice));
      break;
    }
    parts.push_back(std::move(part));
    pos = next;
  }
  return parts;
}

}  // namespace quroui::channel
