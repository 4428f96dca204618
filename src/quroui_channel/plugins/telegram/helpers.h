// The pure functions the Telegram plugin's receive loop and reply path
// share: chat ids, the length cut, the button codec, the reading of a
// message's content and of a getUpdates answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_api_types/channel.h"
#include "quroui_channel/error.h"
#include "quroui_channel/plugins/telegram/types.h"

namespace quroui::channel::telegram {

// Telegram's limit on a message text, in UTF-16 code units (an emoji
// beyond the Basic Multilingual Plane counts two).
inline constexpr std::size_t kTelegramTextLimit = 4096;

// A decimal signed 64-bit integer with an optional leading "+" or "-" and
// nothing else; otherwise InvalidConfig "Invalid {what}: {text}".
ChannelResult<std::int64_t> parse_chat_id(std::string_view text);

// Where the bot writes: a chat, and in a forum group the topic (message
// thread) of the message it answers. The core's chat id of a topic message
// is "{chat}:{thread}", so that the topic stays with the chat's session
// and every reply of it, a plain chat's is "{chat}".
struct TgChatAddress {
  std::int64_t chat_id = 0;
  std::optional<std::int64_t> thread_id;
};
std::string format_chat_address(std::int64_t chat_id, std::optional<std::int64_t> thread_id);
// InvalidConfig "Invalid chat_id: {text}" unless both parts read as
// parse_chat_id reads one.
ChannelResult<TgChatAddress> parse_chat_address(std::string_view text);
ChannelResult<std::int64_t> parse_message_id(std::string_view text);

// A text of more than kTelegramTextLimit UTF-16 units cut to fit with "..."
// appended; shorter texts unchanged. The cut falls between whole
// characters, so it never splits a surrogate pair. With `html` the text is
// Telegram HTML (what the formatter writes), measured as the Bot API
// measures it: the text it shows once the entities are parsed, so tags
// count nothing and an entity counts as its character. The cut then keeps
// as much as fits, falls between tags and entities, never inside one, and
// closes the tags still open there after the "...".
std::string truncate_message(std::string_view text, bool html = false);

// "{category}:{action}" or "{category}:{action}:{k=v,...}".
std::string format_callback_data(const api_types::ActionButton& button);

struct ParsedCallback {
  api_types::ActionCategory category = api_types::ActionCategory::System;
  std::string action;
  std::optional<api_types::ActionParams> params;  // absent rather than empty
};
std::optional<ParsedCallback> parse_callback_data(std::string_view data);

api_types::UnifiedMessageContent extract_content(const TgMessage& message);

// Who the bot is, to tell a group message meant for it.
struct TgAudience {
  std::int64_t bot_id = 0;
  std::string bot_username;  // without "@"
};

// Whether a message is for the bot: any message of a private chat; in a
// group one that names the bot ("@name", a command "/x@name"), replies to
// one of its messages, or is a command named for no bot ("/x").
bool tg_is_group(const TgChat& chat);
bool tg_addressed(const TgMessage& message, const TgAudience& audience);

// What of the message the bot cannot pass on, in a chat user's words.
std::vector<std::string> tg_not_passed(const TgMessage& message);

// A getUpdates answer read update by update: one update that does not fit
// the records is skipped (its id, when readable, is kept in `skipped`) and
// the rest are still delivered.
struct UpdateBatch {
  std::vector<TgUpdate> updates;
  struct Skipped {
    std::optional<std::int64_t> update_id;
    std::string error;
  };
  std::vector<Skipped> skipped;
  // The id of the answer's last update, read or skipped: the next offset
  // is one more.
  std::optional<std::int64_t> last_update_id;
};
// The answer's body read as an envelope whose result is a list of updates.
// Fails with "getUpdates parse failed: {}" (envelope or list unreadable) or
// "getUpdates failed: {description}" (`ok` false), both PlatformApi.
ChannelResult<UpdateBatch> read_updates_answer(std::string_view body);

}  // namespace quroui::channel::telegram
