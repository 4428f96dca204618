// The pure pieces of the path from a chat to an agent and back: how one
// agent event reads for a chat, the three messages a reply is shown with,
// and the name, type and `extra` of a chat's new conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/error.h"
#include "quroui_common/enums.h"

namespace quroui::channel {

inline constexpr std::string_view kThinkingText = "⏳ Thinking...";

struct StreamContent {
  std::string text;
};
struct StreamToolCall {
  std::string name;
  std::string status;  // "Running", "Completed" or "Error"
};
struct StreamThinking {
  std::string text;
};
struct StreamFinish {};
struct StreamError {
  std::string message;
};
// An agent's question whether it may run a tool, with the answer a chat
// turn gives it: the first option that allows it (once, else always), or,
// when the agent offers none, the first that refuses it. No option at all
// leaves `option_id` empty.
struct StreamPermission {
  std::string call_id;
  std::string title;  // the tool call's title, else its id
  std::optional<std::string> option_id;
  std::string option_name;
  bool allowed = false;
};
using StreamAction = std::variant<StreamContent, StreamToolCall, StreamThinking, StreamFinish,
                                  StreamError, StreamPermission>;

// Content, tool calls, thinking, the end and errors of a turn, and the
// agent's permission questions (as asked; the confirmation form the UI is
// shown is left out); every other event is nothing to a chat.
std::optional<StreamAction> process_stream_event(const ai_agent::events::AgentStreamEvent& event);

// What the chat is shown once a permission question was answered:
// "🔓 Allowed: {title} ({option name})", "🚫 Refused: ..." when only a
// refusal was offered.
std::string permission_notice(const StreamPermission& permission);

api_types::UnifiedOutgoingMessage build_thinking_message();
api_types::UnifiedOutgoingMessage build_streaming_message(std::string text);
// With one row: Regenerate (chat.regenerate), Continue (chat.continue),
// New Session (session.new).
api_types::UnifiedOutgoingMessage build_final_message(std::string text);

// A reply too long for one chat message cut into parts of at most
// `max_units` UTF-16 code units each (the measure of the strictest
// platform), at a paragraph's end where one is near, else at a line's or
// a word's, never inside a character a reader sees as one. A fenced code
// block (as fenced_code_blocks reads it) is cut at the end of one of its
// lines: the part closes it with the block's fence, the next opens it
// again with its opening line (fence and info string), and every character
// of the code, its leading white space and blank lines among them, stays
// where it was, so that the parts' code joined is the reply's. Only a line
// longer than a part is cut inside; its pieces keep all its characters in
// order, the first ending its part's block with the line feed that every
// code block's last line has. Between parts of prose the line feeds
// and a word's spaces go, a line's indent stays, and no part starts with a
// fence line that was none. At most `max_parts` parts: the last one past
// the bound ends with kReplyCutNotice instead of the rest.
inline constexpr std::size_t kReplyPartUnits = 3500;
inline constexpr std::size_t kMaxReplyParts = 80;
inline constexpr std::string_view kReplyCutNotice =
    "\n\n✂️ The reply goes on, but it is longer than this chat can show. Read it whole in the "
    "conversation in the desktop app.";
std::vector<std::string> split_reply_text(std::string_view text,
                                          std::size_t max_units = kReplyPartUnits,
                                          std::size_t max_parts = kMaxReplyParts);
// The length of `text` in UTF-16 code units.
std::size_t utf16_units(std::string_view text);

// "a photo", "a photo and a file", "a photo, a file and a poll".
std::string list_in_words(const std::vector<std::string>& items);

// The answer to a message of which nothing could be passed to the agent
// (a photo without a caption, a sticker, a location): what was not passed
// and what is.
std::string not_passed_reply(const std::vector<std::string>& not_passed);

// What the agent is sent for a chat message: its text, and a note when
// the text was recognised from a voice note or the message held more than
// could be passed on (so that the agent does not answer as if it had seen
// a picture it was never given).
std::string agent_text_of(const api_types::UnifiedIncomingMessage& message);

// "acp" and unknown texts (with a warning) give ACP; the retired types are
// refused with InvalidConfig.
ChannelResult<common::AgentType> parse_agent_type(std::string_view agent_type);

// {"session_mode":"yolo"} plus "backend" when one is given.
base::Json build_channel_extra(const std::optional<std::string>& backend);

// "{short platform}-{agent_type}-{backend}-{chat id's first 8 bytes}", parts
// left out as described in the implementation; the cut never splits a
// character (it backs up to the character's start).
std::string channel_conversation_name(api_types::PluginType platform, std::string_view agent_type,
                                      const std::optional<std::string>& backend,
                                      const std::optional<std::string>& chat_id);

}  // namespace quroui::channel
