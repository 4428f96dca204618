// The Telegram Bot API records the plugin reads and writes, keys spelled as
// Telegram spells them. Reading ignores unknown keys, refuses a missing
// required key, a repeated key and a wrong type, and reads a null optional
// as absent. Written requests are compact and leave unset optionals out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::channel::telegram {

struct TgUser {
  std::int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
};
constexpr auto json_record(base::Tag<TgUser>) {
  using R = TgUser;
  return base::record<R>(
      "TgUser", base::field("id", &R::id), base::with_default("is_bot", &R::is_bot),
      base::field("first_name", &R::first_name), base::optional("last_name", &R::last_name),
      base::optional("username", &R::username));
}

struct TgChat {
  std::int64_t id = 0;
  std::string type;
  std::optional<std::string> title;
};
constexpr auto json_record(base::Tag<TgChat>) {
  using R = TgChat;
  return base::record<R>("TgChat", base::field("id", &R::id), base::field("type", &R::type),
                         base::optional("title", &R::title));
}

struct TgPhotoSize {
  std::string file_id;
  std::string file_unique_id;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<std::uint64_t> file_size;
};
constexpr auto json_record(base::Tag<TgPhotoSize>) {
  using R = TgPhotoSize;
  return base::record<R>("TgPhotoSize", base::field("file_id", &R::file_id),
                         base::field("file_unique_id", &R::file_unique_id),
                         base::field("width", &R::width), base::field("height", &R::height),
                         base::optional("file_size", &R::file_size));
}

// Documents, audio, video and voice notes share one shape; the keys a kind
// does not have (a voice note's file name) are simply never sent.
struct TgFile {
  std::string file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
constexpr auto json_record(base::Tag<TgFile>) {
  using R = TgFile;
  return base::record<R>(
      "TgFile", base::field("file_id", &R::file_id), base::optional("file_name", &R::file_name),
      base::optional("mime_type", &R::mime_type), base::optional("file_size", &R::file_size));
}

struct TgTimedFile {
  std::string file_id;
  std::int32_t duration = 0;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
constexpr auto json_record(base::Tag<TgTimedFile>) {
  using R = TgTimedFile;
  return base::record<R>(
      "TgTimedFile", base::field("file_id", &R::file_id), base::field("duration", &R::duration),
      base::optional("file_name", &R::file_name), base::optional("mime_type", &R::mime_type),
      base::optional("file_size", &R::file_size));
}

struct TgSticker {
  std::string file_id;
  std::optional<std::string> emoji;
};
constexpr auto json_record(base::Tag<TgSticker>) {
  using R = TgSticker;
  return base::record<R>("TgSticker", base::field("file_id", &R::file_id),
                         base::optional("emoji", &R::emoji));
}

// The message a reply points at. Only its id is used, so it is read with
// the keys every message must carry, and its own nesting is not followed.
struct TgRepliedMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::int64_t date = 0;
};
constexpr auto json_record(base::Tag<TgRepliedMessage>) {
  using R = TgRepliedMessage;
  return base::record<R>("TgMessage", base::field("message_id", &R::message_id),
                         base::optional("from", &R::from), base::field("chat", &R::chat),
                         base::field("date", &R::date));
}

struct TgMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::int64_t date = 0;
  std::optional<std::string> text;
  std::optional<std::string> caption;
  std::optional<std::vector<TgPhotoSize>> photo;
  std::optional<TgFile> document;
  std::optional<TgTimedFile> audio;
  std::optional<TgTimedFile> video;
  std::optional<TgTimedFile> voice;
  std::optional<TgSticker> sticker;
  std::optional<TgRepliedMessage> reply_to_message;
  // The topic of a forum group's message; replies in any supergroup carry
  // a thread as well, which only a topic message makes a place to write.
  std::optional<std::int64_t> message_thread_id;
  std::optional<bool> is_topic_message;
  // Kinds of message the bot reads only as "there is one": their content
  // is never passed on.
  std::optional<base::Json> animation;
  std::optional<base::Json> video_note;
  std::optional<base::Json> location;
  std::optional<base::Json> venue;
  std::optional<base::Json> contact;
  std::optional<base::Json> poll;
  std::optional<base::Json> dice;
  std::optional<base::Json> story;
};
constexpr auto json_record(base::Tag<TgMessage>) {
  using R = TgMessage;
  return base::record<R>("TgMessage", base::field("message_id", &R::message_id),
                         base::optional("from", &R::from), base::field("chat", &R::chat),
                         base::field("date", &R::date), base::optional("text", &R::text),
                         base::optional("caption", &R::caption), base::optional("photo", &R::photo),
                         base::optional("document", &R::document),
                         base::optional("audio", &R::audio), base::optional("video", &R::video),
                         base::optional("voice", &R::voice), base::optional("sticker", &R::sticker),
                         base::optional("reply_to_message", &R::reply_to_message),
                         base::optional("message_thread_id", &R::message_thread_id),
                         base::optional("is_topic_message", &R::is_topic_message),
                         base::optional("animation", &R::animation),
                         base::optional("video_note", &R::video_note),
                         base::optional("location", &R::location), base::optional("venue", &R::venue),
                         base::optional("contact", &R::contact), base::optional("poll", &R::poll),
                         base::optional("dice", &R::dice), base::optional("story", &R::story));
}

struct TgCallbackQuery {
  std::string id;
  TgUser from;
  std::optional<TgMessage> message;
  std::optional<std::string> data;
};
constexpr auto json_record(base::Tag<TgCallbackQuery>) {
  using R = TgCallbackQuery;
  return base::record<R>("TgCallbackQuery", base::field("id", &R::id),
                         base::field("from", &R::from), base::optional("message", &R::message),
                         base::optional("data", &R::data));
}

// Every other kind of update (edited messages, channel posts) reads as one
// with neither a message nor a button press.
struct TgUpdate {
  std::int64_t update_id = 0;
  std::optional<TgMessage> message;
  std::optional<TgCallbackQuery> callback_query;
};
constexpr auto json_record(base::Tag<TgUpdate>) {
  using R = TgUpdate;
  return base::record<R>("TgUpdate", base::field("update_id", &R::update_id),
                         base::optional("message", &R::message),
                         base::optional("callback_query", &R::callback_query));
}

// The envelope of every answer. `result` is kept as a value so that a
// getUpdates answer can be read update by update.
struct TgResponse {
  bool ok = false;
  std::optional<base::Json> result;
  std::optional<std::string> description;
  std::optional<std::int64_t> error_code;
};
constexpr auto json_record(base::Tag<TgResponse>) {
  using R = TgResponse;
  return base::record<R>("TgResponse", base::field("ok", &R::ok),
                         base::optional("result", &R::result),
                         base::optional("description", &R::description),
                         base::optional("error_code", &R::error_code));
}

// --- written -----------------------------------------------------------------------

struct InlineKeyboardButton {
  std::string text;
  std::optional<std::string> callback_data;
  std::optional<std::string> url;
};
constexpr auto json_record(base::Tag<InlineKeyboardButton>) {
  using R = InlineKeyboardButton;
  return base::record<R>("InlineKeyboardButton", base::field("text", &R::text),
                         base::optional("callback_data", &R::callback_data),
                         base::optional("url", &R::url));
}

struct KeyboardButton {
  std::string text;
};
constexpr auto json_record(base::Tag<KeyboardButton>) {
  using R = KeyboardButton;
  return base::record<R>("KeyboardButton", base::field("text", &R::text));
}

// The two keyboard shapes carry no tag: a request holds one of the two
// optionals below, never both.
struct InlineKeyboardMarkup {
  std::vector<std::vector<InlineKeyboardButton>> inline_keyboard;
};
constexpr auto json_record(base::Tag<InlineKeyboardMarkup>) {
  using R = InlineKeyboardMarkup;
  return base::record<R>("InlineKeyboardMarkup",
                         base::field("inline_keyboard", &R::inline_keyboard));
}

struct ReplyKeyboardMarkup {
  std::vector<std::vector<KeyboardButton>> keyboard;
  std::optional<bool> resize_keyboard;
  std::optional<bool> one_time_keyboard;
};
constexpr auto json_record(base::Tag<ReplyKeyboardMarkup>) {
  using R = ReplyKeyboardMarkup;
  return base::record<R>("ReplyKeyboardMarkup", base::field("keyboard", &R::keyboard),
                         base::optional("resize_keyboard", &R::resize_keyboard),
                         base::optional("one_time_keyboard", &R::one_time_keyboard));
}

struct SendMessageRequest {
  std::int64_t chat_id = 0;
  std::optional<std::int64_t> message_thread_id;
  std::string text;
  std::optional<std::string> parse_mode;
  std::optional<std::int64_t> reply_to_message_id;
  // Written as `reply_markup`: the inline form, else the keyboard form.
  std::optional<InlineKeyboardMarkup> inline_markup;
  std::optional<ReplyKeyboardMarkup> keyboard_markup;
  std::optional<bool> disable_notification;
};
constexpr auto json_record(base::Tag<SendMessageRequest>) {
  using R = SendMessageRequest;
  return base::record<R>("SendMessageRequest", base::field("chat_id", &R::chat_id),
                         base::optional("message_thread_id", &R::message_thread_id),
                         base::field("text", &R::text),
                         base::optional("parse_mode", &R::parse_mode),
                         base::optional("reply_to_message_id", &R::reply_to_message_id),
                         base::optional("reply_markup", &R::inline_markup),
                         base::optional("reply_markup", &R::keyboard_markup),
                         base::optional("disable_notification", &R::disable_notification));
}

struct EditMessageTextRequest {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string text;
  std::optional<std::string> parse_mode;
  std::optional<InlineKeyboardMarkup> reply_markup;
};
constexpr auto json_record(base::Tag<EditMessageTextRequest>) {
  using R = EditMessageTextRequest;
  return base::record<R>("EditMessageTextRequest", base::field("chat_id", &R::chat_id),
                         base::field("message_id", &R::message_id), base::field("text", &R::text),
                         base::optional("parse_mode", &R::parse_mode),
                         base::optional("reply_markup", &R::reply_markup));
}

struct AnswerCallbackQueryRequest {
  std::string callback_query_id;
  std::optional<std::string> text;
  std::optional<bool> show_alert;
};
constexpr auto json_record(base::Tag<AnswerCallbackQueryRequest>) {
  using R = AnswerCallbackQueryRequest;
  return base::record<R>(
      "AnswerCallbackQueryRequest", base::field("callback_query_id", &R::callback_query_id),
      base::optional("text", &R::text), base::optional("show_alert", &R::show_alert));
}

}  // namespace quroui::channel::telegram
