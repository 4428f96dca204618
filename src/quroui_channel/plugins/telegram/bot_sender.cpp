#include "quroui_channel/plugins/telegram/bot_sender.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/async_mutex.h"
#include "base/json.h"
#include "quroui_channel/plugins/telegram/plugin.h"

namespace quroui::channel::telegram {

// One mutex per chat that has a request under way or waiting, dropped
// with its last holder.
struct TelegramBotSender::Lanes {
  struct Lane {
    base::AsyncMutex mutex;
    std::size_t holders = 0;
  };
  std::mutex mu;
  std::unordered_map<std::int64_t, std::shared_ptr<Lane>> by_chat;

  std::shared_ptr<Lane> join(std::int64_t chat_id) {
    std::lock_guard lock(mu);
    auto& lane = by_chat[chat_id];
    if (!lane) lane = std::make_shared<Lane>();
    ++lane->holders;
    return lane;
  }
  void leave(std::int64_t chat_id) {
    std::lock_guard lock(mu);
    const auto found = by_chat.find(chat_id);
    if (found != by_chat.end() && --found->second->holders == 0) by_chat.erase(found);
  }
};

struct TelegramBotSender::Turn::Held {
  std::shared_ptr<Lanes> lanes;
  std::int64_t chat_id = 0;
  std::shared_ptr<Lanes::Lane> lane;
  base::AsyncMutex::Guard guard;

  ~Held() {
    guard = {};
    lanes->leave(chat_id);
  }
};

TelegramBotSender::Turn::Turn(std::unique_ptr<Held> held) : held_(std::move(held)) {}
TelegramBotSender::Turn::Turn(Turn&&) noexcept = default;
TelegramBotSender::Turn& TelegramBotSender::Turn::operator=(Turn&&) noexcept = default;
TelegramBotSender::Turn::~Turn() = default;

namespace {

// The Bot API's answer `body` when it is a refusal ("ok": false) that names
// `key`. Every answer passes here: only one holding the quoted key is parsed.
std::optional<nlohmann::json> telegram_refusal_naming(std::string_view body,
                                                      std::string_view quoted_key) {
  if (body.find(quoted_key) == std::string_view::npos) return std::nullopt;
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const auto ok = parsed->value.find("ok");
  if (ok == parsed->value.end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  return std::move(parsed->value);
}

}  // namespace

std::optional<std::chrono::seconds> telegram_flood_wait(std::string_view body) {
  const auto refusal = telegram_refusal_naming(body, "\"retry_after\"");
  if (!refusal) return std::nullopt;
  const auto& answer = *refusal;
  const auto parameters = answer.find("parameters");
  if (parameters == answer.end() || !parameters->is_object()) return std::nullopt;
  const auto retry = parameters->find("retry_after");
  if (retry == parameters->end() || !retry->is_number_integer()) return std::nullopt;
  const auto seconds = retry->get<std::int64_t>();
  return std::chrono::seconds(seconds < 0 ? 0 : seconds);
}

std::optional<std::string> telegram_token_refusal(std::string_view body) {
  const auto refusal = telegram_refusal_naming(body, "\"error_code\"");
  if (!refusal) return std::nullopt;
  const auto& answer = *refusal;
  const auto code = answer.find("error_code");
  // 404 is Telegram's answer for a token that names no bot at all.
  if (code == answer.end() || !code->is_number_integer() ||
      (code->get<std::int64_t>() != 401 && code->get<std::int64_t>() != 404)) {
    return std::nullopt;
  }
  const auto description = answer.find("description");
  return description != answer.end() && description->is_string()
             ? description->get<std::string>()
             : std::string(code->get<std::int64_t>() == 401 ? "Unauthorized" : "Not Found");
}

TelegramBotSender::TelegramBotSender(std::shared_ptr<const TelegramApi> api,
                                     FloodControlOptions options)
    : api_(std::move(api)), options_(std::move(options)), lanes_(std::make_shared<Lanes>()) {}

TelegramBotSender::~TelegramBotSender() = default;

base::Task<TelegramBotSender::Turn> TelegramBotSender::turn_of(std::int64_t chat_id) const {
  auto held = std::make_unique<Turn::Held>();
  held->lanes = lanes_;
  held->chat_id = chat_id;
  held->lane = lanes_->join(chat_id);
  held->guard = co_await held->lane->mutex.lock();
  co_return Turn(std::move(held));
}

namespace {

base::Task<void> tg_flood_sleep(std::chrono::seconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

base::Task<std::expected<std::string, std::string>> TelegramBotSender::post(
    std::string method, std::string json_body) const {
  std::chrono::seconds waited{0};
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto body = co_await api_->post(method, json_body);
    if (!body || attempt >= options_.max_attempts) co_return body;
    const auto wait = telegram_flood_wait(*body);
    if (!wait || waited + *wait > options_.max_total_wait) co_return body;
    waited += *wait;
    if (options_.sleep) {
      co_await options_.sleep(*wait);
    } else {
      co_await tg_flood_sleep(*wait);
    }
  }
}

}  // namespace quroui::channel::telegram
