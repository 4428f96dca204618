// The Lark/Feishu bot: LarkPlugin checks the app credentials with a tenant
// token and the bot's info, keeps the long connection (ws_loop) that brings
// events and card presses, and sends and replaces interactive cards.
//
// The long connection: fetch the address (POST {host}/callback/ws/endpoint),
// open the WebSocket (30 s limit, TCP keep-alive, 16 MiB messages), ping at
// the platform's interval, acknowledge every data frame before looking at
// it, join fragments, hand complete payloads to handle_ws_text. Failures
// back off 2 s doubling to 30 s; the 10th in a row, or the platform's close
// frame, ends the loop, which then sets status error and makes the
// loop-end report. The address's query carries the connection's ticket: it
// is logged without it.
//
// Replies: a card per message, replaced by its edits; the calls of one
// chat go out one at a time in the order asked (a rate-limited call waits
// and is retried, holding back the chat's later calls), and a reply that
// still fails is logged WARN with the chat id and the reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "base/watch.h"
#include "base/ws_client.h"
#include "quroui_channel/backoff.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/plugin_tasks.h"
#include "quroui_channel/plugins/lark/api.h"
#include "quroui_channel/plugins/lark/events.h"
#include "quroui_channel/plugins/shown_messages.h"

namespace quroui::channel::lark {

inline constexpr std::chrono::seconds kLarkDefaultPingInterval{120};
// Opening the WebSocket (resolve, TCP, TLS, upgrade) is bounded like an
// HTTP request of the plugin.
inline constexpr std::chrono::seconds kLarkWsOpenLimit{30};
// Replies longer than this many characters are cut.
inline constexpr std::size_t kLarkMaxMessageChars = 4000;

// At most 4000 characters (code points): the first 3997 and "..." when
// longer.
std::string truncate_message(std::string_view text);

// The URL without its query (which holds the ticket).
std::string lark_url_for_log(std::string_view url);

// What the receive loop shares with its plugin.
struct LarkLoopState {
  std::atomic<api_types::PluginStatus> status{api_types::PluginStatus::Created};
  LoopEndReason ended;
};

struct LarkLoopOptions {
  ReconnectPolicy policy = kEndlessReconnectPolicy;
  // Empty: the executor's timer, ended early by the shutdown watch.
  ReconnectSleeper sleep;
  base::WsClientLimits ws_limits = [] {
    base::WsClientLimits limits;
    limits.connect = kLarkWsOpenLimit;
    return limits;
  }();
};

// How one connection ended: cleanly (close frame, or told to stop), or
// with the error that makes the loop reconnect.
enum class LarkListenEnd { Closed, Shutdown };

base::Task<ChannelResult<LarkListenEnd>> connect_and_listen(
    std::string url, std::int32_t service_id, std::chrono::seconds ping_interval,
    PluginCallbacks& callbacks, LarkSeenEvents& seen, base::Watch<bool> shutdown,
    base::WsClientLimits limits);

// Runs until told to stop. A close frame of the platform is met as a drop
// is: the loop backs off and connects again. Only a policy with a failure
// limit (the default has none) ends it by itself, which sets the shared
// status to error and awaits `callbacks.loop_ended` once.
base::Task<void> ws_loop(std::shared_ptr<const LarkApi> api, PluginCallbacks callbacks,
                         std::shared_ptr<LarkSeenEvents> seen, base::Watch<bool> shutdown,
                         std::shared_ptr<LarkLoopState> state, LarkLoopOptions options);

class LarkPlugin final : public ChannelPlugin {
 public:
  explicit LarkPlugin(std::string host = lark_host_setting(), LarkLoopOptions loop_options = {});
  ~LarkPlugin() override;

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
  api_types::PluginType plugin_type() const override { return api_types::PluginType::Lark; }
  api_types::PluginStatus status() const override { return state_->status.load(); }
  std::optional<std::string> last_error() const override {
    auto ended = state_->ended.get();
    return ended ? ended : last_error_;
  }

 private:
  ChannelResult<void> fail_initialize(ChannelError error, std::string last_error);

  std::string host_;
  LarkLoopOptions loop_options_;
  std::shared_ptr<LarkLoopState> state_ = std::make_shared<LarkLoopState>();
  std::shared_ptr<LarkSeenEvents> seen_ = std::make_shared<LarkSeenEvents>();
  // Sends and edits of one chat go out in the order asked, a rate-limited
  // one holding back those behind it.
  plugins::ChatOrder chat_order_;
  // What the bot's recent cards show: an update that changes nothing is
  // not sent.
  std::shared_ptr<plugins::ShownMessages> shown_ = std::make_shared<plugins::ShownMessages>();
  std::optional<api_types::BotInfo> bot_info_;
  std::optional<std::string> last_error_;
  std::shared_ptr<const LarkApi> api_;
  std::optional<PluginCallbacks> callbacks_;
  std::optional<base::WatchPublisher<bool>> shutdown_;
  // Settle when the running loop and sweeper have returned.
  std::optional<base::Watch<bool>> loop_done_;
  std::optional<base::Watch<bool>> sweeper_done_;
};

std::unique_ptr<ChannelPlugin> make_lark_plugin();

}  // namespace quroui::channel::lark
