// The Telegram bot: TelegramPlugin checks the token with getMe, long-polls
// getUpdates in a background loop that hands messages and button presses
// to the core, and sends and edits replies. Nothing here logs the token:
// it is part of every request URL, so URLs are never logged.
//
// The Bot API base is Telegram's own unless the process starts with
// QUROUI_TELEGRAM_API_BASE set (read once, at first use): tests and
// self-hosted Bot API servers point it elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/task.h"
#include "base/watch.h"
#include "quroui_channel/backoff.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/plugin_tasks.h"
#include "quroui_channel/plugins/shown_messages.h"
#include "quroui_channel/plugins/telegram/bot_sender.h"
#include "quroui_channel/plugins/telegram/helpers.h"
#include "quroui_channel/receive_loop.h"

namespace quroui::channel::telegram {

inline constexpr std::string_view kTelegramDefaultApiBase = "https://api.telegram.org";
inline constexpr const char* kTelegramApiBaseEnv = "QUROUI_TELEGRAM_API_BASE";
// Telegram holds a getUpdates this long when nothing arrives.
inline constexpr int kTelegramLongPollSeconds = 25;
inline constexpr std::chrono::seconds kTelegramRequestTimeout{35};
// Largest answer body read from the Bot API.
inline constexpr std::size_t kTelegramMaxAnswerBytes = std::size_t{8} << 20;

// The base (without a trailing slash) for this process.
const std::string& telegram_api_base_setting();

// The Bot API client shared by the plugin and its receive loop.
struct TelegramApi {
  base::http::Client client;
  std::string base_url;  // "{base}/bot{token}"

  // The whole answer body of `method` (any HTTP status), or the transport
  // or read error's text.
  base::Task<std::expected<std::string, std::string>> get(std::string method,
                                                          std::string query) const;
  base::Task<std::expected<std::string, std::string>> post(std::string method,
                                                           std::string json_body) const;
};

// What the receive loop shares with its plugin.
struct TelegramLoopState {
  std::atomic<api_types::PluginStatus> status{api_types::PluginStatus::Created};

  LoopEndReason ended;
};

struct PollLoopOptions {
  // 2 s doubling to 30 s; its failure limit is not used: the loop never
  // gives up by itself.
  ReconnectPolicy policy = kEndlessReconnectPolicy;
  // Empty: the executor's timer, ended early by `shutdown`.
  ReconnectSleeper sleep;
  // Who the bot is (set at start from getMe), and whether group messages
  // that do not address it are dropped.
  TgAudience audience;
  bool require_mention = false;
};

// Runs until `shutdown` settles (published or its publisher gone) or
// Telegram refuses the token (401 "Unauthorized", 404 "Not Found"); then it
// sets the shared status to error and awaits `callbacks.loop_ended` with
// the refusal. Every other failure (a dropped connection, an unreadable
// answer, a 5xx, 409 "Conflict" while another client polls the token) is
// logged and the poll made again after the back-off, however often. An
// update that does not read is skipped with a WARN naming its id only, and
// the offset moves past it. A flood-control answer is waited out as it
// asks, without counting as a failure.
base::Task<void> poll_loop(std::shared_ptr<const TelegramBotSender> sender,
                           PluginCallbacks callbacks, base::Watch<bool> shutdown,
                           std::shared_ptr<TelegramLoopState> state, PollLoopOptions options);

class TelegramPlugin final : public ChannelPlugin {
 public:
  explicit TelegramPlugin(std::string api_base = telegram_api_base_setting(),
                          PollLoopOptions loop_options = {},
                          FloodControlOptions flood_options = {});
  ~TelegramPlugin() override;

  base::Task<ChannelResult<void>> initialize(api_types::PluginConfig config,
                                             PluginCallbacks callbacks) override;
  base::Task<ChannelResult<void>> start() override;
  base::Task<ChannelResult<void>> stop() override;
  base::Task<ChannelResult<std::string>> send_message(
      std::string chat_id, api_types::UnifiedOutgoingMessage message) override;
  base::Task<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                               api_types::UnifiedOutgoingMessage message) override;

  std::size_t active_user_count() const override { return 0; }
  std::optional<api_types::BotInfo> bot_info() const override { return bot_info_; }
  api_types::PluginType plugin_type() const override { return api_types::PluginType::Telegram; }
  api_types::PluginStatus status() const override { return state_->status.load(); }
  std::optional<std::string> last_error() const override {
    auto ended = state_->ended.get();
    return ended ? ended : last_error_;
  }

 private:
  ChannelResult<void> fail_initialize(ChannelError error, std::string last_error);

  std::string api_base_;
  PollLoopOptions loop_options_;
  FloodControlOptions flood_options_;
  std::shared_ptr<TelegramLoopState> state_ = std::make_shared<TelegramLoopState>();
  std::optional<api_types::BotInfo> bot_info_;
  std::optional<std::string> last_error_;
  std::shared_ptr<const TelegramBotSender> sender_;
  // What the bot's recent messages show: an edit that changes nothing is
  // not sent.
  std::shared_ptr<plugins::ShownMessages> shown_ = std::make_shared<plugins::ShownMessages>();
  std::optional<PluginCallbacks> callbacks_;
  ReceiveLoopHandle loop_;
};

std::unique_ptr<ChannelPlugin> make_telegram_plugin();

}  // namespace quroui::channel::telegram
