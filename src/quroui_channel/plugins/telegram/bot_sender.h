// The one way a bot's calls reach the Bot API, honouring Telegram's flood
// control. An answer {"ok":false,"error_code":429,...,"parameters":
// {"retry_after":N}} means "nothing was done, ask again in N seconds": the
// call is made again after N seconds, a bounded number of times. Calls for
// one chat take turns in the order they asked, so a reply waiting out its
// flood wait is not overtaken by the next message of its chat, while other
// chats go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"

namespace quroui::channel::telegram {

struct TelegramApi;

struct FloodControlOptions {
  // Calls made for one request, the first included.
  std::uint32_t max_attempts = 8;
  // A flood wait that would take the request's waiting past this is not
  // waited out: the request fails with Telegram's answer, so that a chat's
  // turn is never held for hours.
  std::chrono::seconds max_total_wait{120};
  // Waits that long; empty: the executor's timer.
  std::function<base::Task<void>(std::chrono::seconds)> sleep;
};

// The wait a flood-control answer asks for, or nothing for any other body.
std::optional<std::chrono::seconds> telegram_flood_wait(std::string_view body);
// The description of a refusal of the bot's token (error_code 401, as the
// Bot API answers a revoked token, or 404, as it answers a token that names
// no bot), or nothing for any other body.
std::optional<std::string> telegram_token_refusal(std::string_view body);

class TelegramBotSender {
 public:
  // A chat's turn: while it is held, other requests for the chat wait.
  class Turn {
   public:
    Turn(Turn&&) noexcept;
    Turn& operator=(Turn&&) noexcept;
    ~Turn();

   private:
    friend class TelegramBotSender;
    struct Held;
    explicit Turn(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
  };

  TelegramBotSender(std::shared_ptr<const TelegramApi> api, FloodControlOptions options = {});
  ~TelegramBotSender();

  const TelegramApi& api() const { return *api_; }

  // Waits for the chat's turn; turns are handed out in the order asked.
  base::Task<Turn> turn_of(std::int64_t chat_id) const;

  // POSTs `json_body` to `method` until the answer is not a flood refusal,
  // or the attempts or the waiting allowed run out; then the last answer's
  // body (any HTTP status), or the transport error's text.
  base::Task<std::expected<std::string, std::string>> post(std::string method,
                                                           std::string json_body) const;

 private:
  struct Lanes;

  std::shared_ptr<const TelegramApi> api_;
  FloodControlOptions options_;
  std::shared_ptr<Lanes> lanes_;
};

}  // namespace quroui::channel::telegram
