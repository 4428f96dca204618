// A loopback stand-in for the Telegram Bot API: getMe, long-polled
// getUpdates, sendMessage, editMessageText and answerCallbackQuery under
// "/bot<token>/", with Telegram's answers (401 for another token, 400
// "Bad Request: can't parse entities: ..." for HTML Telegram would refuse,
// 400 "message is too long" past 4096 characters). Every request is
// recorded. Updates are queued as raw JSON text, so a test can also queue
// one Telegram would never send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
  // The next `count` getUpdates answer 502 with an HTML body.
  void fail_polls(int count);
  // A long poll is held at most this long (Telegram holds it `timeout` s).
  void set_poll_hold(std::chrono::milliseconds hold);

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  // Waits until `pred(calls())` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Why Telegram would refuse `text` sent with parse_mode HTML, or nothing.
  static std::optional<std::string> html_fault(std::string_view text);

 private:
  void serve(int fd, const LoopbackHttpServer::Request& request);
  std::string answer_updates(const std::string& target);

  std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::int64_t, std::string>> updates_;
  std::vector<Call> calls_;
  int failing_polls_ = 0;
  std::int64_t next_message_id_ = 1000;
  std::chrono::milliseconds poll_hold_{300};
  bool stopping_ = false;
  LoopbackHttpServer server_;

 public:
  ~FakeBotApi();
};

}  // namespace quroui::testkit
