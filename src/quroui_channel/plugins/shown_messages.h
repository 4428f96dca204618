// What the messages a bot last sent or edited show, so that an edit that
// would change nothing is not sent: Telegram refuses it ("message is not
// modified"), and on every platform it costs a call that counts against
// the rate limits. A streamed reply cut at the platform's limit asks for
// such edits as long as it grows.
//
// Only the most recent messages are remembered; a message forgotten is
// simply edited again. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quroui::channel::plugins {

class ShownMessages {
 public:
  static constexpr std::size_t kRemembered = 64;

  // Whether message `message` (a key naming the chat and the message) was
  // last seen showing `content` (everything its edit would set).
  bool shows(std::string_view message, std::string_view content) const;
  // Message `message` shows `content` now.
  void remember(std::string message, std::string content);

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> shown_;  // oldest first
};

}  // namespace quroui::channel::plugins
