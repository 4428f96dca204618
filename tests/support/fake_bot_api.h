// A loopback stand-in for the Telegram Bot API: getMe, long-polled
// getUpdates, sendMessage, editMessageText and answerCallbackQuery under
// "/bot<token>/". It refuses what the Bot API's documentation says the
// service refuses, with the service's answers:
// - 401 "Unauthorized" for another token;
// - 400 "Bad Request: can't parse entities: ..." for parse mode HTML that
//   breaks the documented HTML style: a tag other than the supported ones,
//   an end tag that closes nothing or not the innermost open tag, a tag
//   left open, a "<" or "&" that is no part of a tag or entity, a named
//   entity other than &lt; &gt; &amp; &quot;;
// - 400 "Bad Request: message text is empty" for a text with nothing left
//   once parsed and trimmed, and "Bad Request: message is too long" past
//   4096 UTF-16 code units of the parsed text;
// - 400 "Bad Request: message to edit not found" for an edit of a message
//   it never sent;
// - 400 "Bad Request: message is not modified: ..." for an edit that
//   leaves the message's text, its entities and its inline keyboard as
//   they are;
// - flood control, when a rate is set: past it, 429 "Too Many Requests:
//   retry after N" with parameters.retry_after N, and the chat is refused
//   again until those N seconds have passed; a single refusal asking any
//   wait can be set up too (flood_next), its wait passing on a scaled
//   clock so that a test of a long wait need not last as long;
// - 400 "Bad Request: message thread not found" for a message_thread_id
//   in a chat that is no forum;
// - a connection closed without an answer, for the polls (drop_polls) or
//   for final edits, taken or not (drop_final_edits);
// - while switched on, Telegram's gateway failure (502 "Bad Gateway", the
//   Bot API's JSON refusal) for getMe and getUpdates, and 409 "Conflict:
//   terminated by other getUpdates request; ..." for getUpdates, as
//   Telegram answers while another client long-polls the same token.
// getUpdates confirms what comes before its offset, and takes an offset
// beyond the ids it gives (more than 10 past the next one) as none, as the
// Bot API does once it has numbered its updates afresh, lower than before
// (after a week without updates): the answer starts at the oldest update
// held. Every request is recorded, and so is what each chat shows. Updates
// are queued as raw JSON text, so a test can also queue one Telegram would
// never send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http_server.h"

namespace quroui::testkit {

class FakeBotApi {
 public:
  struct Call {
    std::string method;  // "getUpdates", "sendMessage", ...
    std::string target;  // the whole request target, query included
    std::string body;
    std::chrono::steady_clock::time_point at;  // when the request arrived
    int status = 0;  // the HTTP status answered; 0 until then (or when none was)
  };
  struct Refusal {
    std::string method;
    int error_code = 0;
    std::string description;
    std::string body;  // the request's
  };

  explicit FakeBotApi(std::string token);

  // The base to configure ("http://127.0.0.1:<port>", no trailing slash).
  std::string base() const;

  // Queues one update; `update_json` is the whole update object.
  void push_update(std::int64_t update_id, std::string update_json);
  // A text message from a user (chat id = user id, private chat).
  void push_text(std::int64_t update_id, std::int64_t user_id, std::string text);
  // A button press on message `message_id` of chat `user_id`.
  void push_press(std::int64_t update_id, std::int64_t user_id, std::string data,
                  std::int64_t message_id = 1);
  // A text message from `user_id` in topic `thread_id` of forum group
  // `chat_id` (negative, as supergroup ids are), and a press on message
  // `message_id` there.
  void push_topic_text(std::int64_t update_id, std::int64_t chat_id, std::int64_t thread_id,
                       std::int64_t user_id, std::string text);
  void push_topic_press(std::int64_t update_id, std::int64_t chat_id, std::int64_t thread_id,
                        std::int64_t user_id, std::string data, std::int64_t message_id);
  // The topic message `message_id` of `chat_id` was sent to, if any.
  std::optional<std::int64_t> thread_of(std::int64_t chat_id, std::int64_t message_id) const;
  // From now on the token is revoked: every call is refused 401
  // "Unauthorized", as for any other token.
  void revoke_token();
  // Every update queued so far is held again as not confirmed, as Telegram
  // holds those whose read a client killed before its next poll never
  // confirmed: the next getUpdates without an offset gets them all.
  void unconfirm_all();
  // The next `count` getUpdates answer 502 with an HTML body.
  void fail_polls(int count);
  // From now on (true) until switched off, getMe and getUpdates answer 502
  // {"ok":false,"error_code":502,"description":"Bad Gateway"}.
  void answer_bad_gateway(bool on);
  // From now on (true) until switched off, getUpdates answers 409 Conflict.
  void answer_conflict(bool on);
  // The next `count` getUpdates connections are closed without an answer.
  void drop_polls(int count);
  // A long poll is held at most this long (Telegram holds it `timeout` s).
  void set_poll_hold(std::chrono::milliseconds hold);
  // At most `per_second` sendMessage and editMessageText calls are taken
  // in each second (0: no limit).
  void set_flood_limit(int per_second);
  // The next `method` call is refused asking a wait of `retry_after`, and
  // its chat is refused until `retry_after` × `scale` has passed, each
  // refusal naming what is left of the wait in unscaled seconds.
  void flood_next(std::string method, std::chrono::seconds retry_after, double scale);
  // The next editMessageText calls with an inline keyboard (a reply's
  // final edit) are met by closing the connection without an answer, one
  // for each entry: after taking the edit (true) or before (false).
  void drop_final_edits(std::vector<bool> taken);

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  // Waits until `pred(calls())` holds; false after `limit`. It wakes when
  // a request arrives: poll `calls()` and `shown()` to wait for answers.
  bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Every refused sendMessage and editMessageText, in order.
  std::vector<Refusal> refusals() const;

  // What chat `chat_id` shows as message `message_id` (the text as parsed
  // and trimmed), once a send made it; nothing for a message never sent.
  std::optional<std::string> shown(std::int64_t chat_id, std::int64_t message_id) const;
  // The messages sent into `chat_id`, in order.
  std::vector<std::int64_t> messages_in(std::int64_t chat_id) const;

  // What a chat shows for `text` sent with parse mode HTML (tags left out,
  // entities decoded, not trimmed), or why Telegram refuses it, worded as
  // the Bot API words it after "can't parse entities: ".
  static std::expected<std::string, std::string> render_html(std::string_view text);
  // render_html's refusal, or nothing.
  static std::optional<std::string> html_fault(std::string_view text);
  // The length of `text` as the Bot API measures it: UTF-16 code units.
  static std::size_t utf16_units(std::string_view text);

 private:
  // A formatting entity of a parsed text: its kind (with its address or
  // language), offset and length in UTF-16 units.
  struct Entity {
    std::string kind;
    std::size_t offset = 0;
    std::size_t length = 0;
    auto operator<=>(const Entity&) const = default;
  };
  struct Rendered {
    std::string shown;
    std::vector<Entity> entities;  // by offset
  };
  static std::expected<Rendered, std::string> render(std::string_view text);

  void serve(int fd, const LoopbackHttpServer::Request& request);
  std::string answer_updates(const std::string& target);
  // The refusal of a flood-controlled call for `chat_id` now, or nothing
  // (and the call is counted).
  std::optional<std::chrono::seconds> flood_refusal(std::int64_t chat_id,
                                                    const std::string& method);
  // Answers request `call` (an index of calls_), noting the status.
  void reply(int fd, std::size_t call, int status, const std::string& body);
  void refuse(int fd, std::size_t call, std::string method, int code, std::string description,
              const std::string& body, std::optional<std::chrono::seconds> retry_after = {});

  std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::int64_t, std::string>> updates_;
  std::vector<std::pair<std::int64_t, std::string>> pushed_;  // every update ever queued
  // The id after the last update queued: where Telegram's numbering stands.
  std::int64_t next_update_id_ = 1;
  std::vector<Call> calls_;
  std::vector<Refusal> refusals_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> shown_;
  // What an edit of the message is compared with.
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> content_;
  std::map<std::int64_t, std::vector<std::int64_t>> messages_;
  bool revoked_ = false;
  int failing_polls_ = 0;
  int dropped_polls_ = 0;
  bool bad_gateway_ = false;
  bool conflict_ = false;
  std::int64_t next_message_id_ = 1000;
  std::chrono::milliseconds poll_hold_{300};
  int flood_limit_ = 0;
  std::chrono::steady_clock::time_point flood_window_{};
  int flood_window_calls_ = 0;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> flood_not_before_;
  std::optional<std::string> flood_next_method_;
  std::chrono::seconds flood_next_wait_{0};
  double flood_scale_ = 1.0;
  std::vector<bool> dropped_final_edits_;
  std::map<std::int64_t, bool> forums_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> threads_;
  bool stopping_ = false;
  LoopbackHttpServer server_;

 public:
  ~FakeBotApi();
};

}  // namespace quroui::testkit
