#include "quroui_channel/plugins/dingtalk/plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "base/logging.h"
#include "base/on_strand.h"
#include "base/ws_client.h"

namespace quroui::channel::dingtalk {
namespace {

constexpr std::string_view kDtLoopLog = "quroui_channel::plugins::dingtalk::plugin";

using api_types::PluginStatus;
using Kind = ChannelError::Kind;

ChannelError dt_loop_error(std::string text) {
  return ChannelError::make(Kind::ConnectionFailed, std::move(text));
}

// How one connection ended.
enum class ListenEnd { Shutdown, Closed };

base::Task<ChannelResult<ListenEnd>> dt_connect_and_listen(std::string url,
                                                           PluginCallbacks& callbacks,
                                                           plugins::RecentMessageIds& seen,
                                                           base::Watch<bool> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto connector = base::build_ws_connector();
  if (!connector) {
    co_return std::unexpected(
        dt_loop_error(fmt::format("TLS config error: {}", connector.error())));
  }
  auto target = base::parse_ws_url(url);
  if (!target) {
    co_return std::unexpected(
        dt_loop_error(fmt::format("DingTalk WS connect failed: {}", target.error())));
  }
  base::WsClientLimits limits;
  limits.connect = kDingtalkOpenLimit;
  std::vector<std::pair<std::string, std::string>> no_headers;
  auto ws = co_await base::WsClient::connect(std::move(*target), std::move(no_headers), *connector,
                                             limits);
  if (!ws) {
    co_return std::unexpected(dt_loop_error(fmt::format(
        "DingTalk WS connect failed: {}",
        ws.error().status ? fmt::format("HTTP {}", *ws.error().status) : ws.error().message)));
  }
  base::log::info(kDtLoopLog, "DingTalk WebSocket Stream connected");
  auto& socket = **ws;
  while (true) {
    auto frame = socket.next_frame();
    auto stop = shutdown.wait();
    auto racing = base::first_of(std::move(frame), std::move(stop));
    auto first = co_await std::move(racing);
    if (first.index() == 1) {
      base::log::debug(kDtLoopLog, "DingTalk WS shutdown during listen");
      co_return ListenEnd::Shutdown;
    }
    auto& got = std::get<0>(first);
    switch (got.kind) {
      case base::WsFrame::Kind::Text: {
        auto reply = co_await handle_stream_frame(std::move(got.data), callbacks, seen);
        if (reply) {
          auto sent = co_await socket.send_text(std::move(*reply));
          if (!sent) {
            base::log::warn(kDtLoopLog, "Failed to send DingTalk stream ack",
                            {{"error", sent.error()}});
          }
        }
        break;
      }
      case base::WsFrame::Kind::Binary:
        break;
      case base::WsFrame::Kind::Close:
        base::log::debug(kDtLoopLog, "DingTalk WS received close frame");
        co_return ListenEnd::Closed;
      case base::WsFrame::Kind::Error:
        co_return std::unexpected(
            dt_loop_error(fmt::format("DingTalk WS read error: {}", got.data)));
      case base::WsFrame::Kind::Ended:
        co_return std::unexpected(dt_loop_error("DingTalk WS stream ended unexpectedly"));
    }
  }
}

}  // namespace

base::Task<void> ws_stream_loop(std::shared_ptr<const DingtalkApi> api, PluginCallbacks callbacks,
                                base::Watch<bool> shutdown,
                                std::shared_ptr<DingtalkLoopState> state,
                                StreamLoopOptions options) {
  ReconnectSleeper sleep = options.sleep ? options.sleep : shutdown_aware_sleeper(shutdown);
  std::uint32_t consecutive_errors = 0;
  std::optional<std::string> ended_by_itself;
  while (true) {
    if (shutdown.settled()) {
      base::log::debug(kDtLoopLog, "DingTalk WS loop received shutdown signal");
      break;
    }
    std::optional<ChannelError> failure;
    const char* what = "DingTalk stream registration failed";
    auto registered = co_await api->register_stream();
    if (!registered) {
      // Credentials revoked or reset end the loop at once, with the
      // platform's reason; anything else is tried again.
      if (auto token = co_await api->get_token(true);
          !token && token.error().kind() == Kind::InvalidConfig) {
        base::log::error(kDtLoopLog, "DingTalk refused the app credentials, stopping",
                         {{"error", token.error().text()}});
        ended_by_itself = token.error().text();
        break;
      }
      failure = std::move(registered.error());
    } else {
      consecutive_errors = 0;
      base::log::info(kDtLoopLog, "DingTalk stream registered successfully",
                      {{"endpoint", registered->endpoint}});
      base::log::info(kDtLoopLog, "Connecting to DingTalk WebSocket Stream",
                      {{"url", registered->endpoint}});
      std::string url = registered->endpoint + "?ticket=" + registered->ticket;
      auto listened =
          co_await dt_connect_and_listen(std::move(url), callbacks, state->seen, shutdown);
      if (listened && *listened == ListenEnd::Shutdown) break;
      if (listened) {
        // DingTalk closes streams it moves or restarts, and asks to be
        // connected to again, as after a drop.
        failure = dt_loop_error("DingTalk closed the stream");
        what = "DingTalk closed the stream; reconnecting";
      } else {
        failure = std::move(listened.error());
        what = "DingTalk WS connection error";
      }
    }
    ++consecutive_errors;
    base::log::warn(kDtLoopLog, what,
                    {{"error", failure->message()},
                     {"consecutive_errors", static_cast<std::int64_t>(consecutive_errors)}});
    if (options.policy.gives_up_at(consecutive_errors)) {
      base::log::error(kDtLoopLog, "DingTalk max reconnect attempts reached");
      ended_by_itself = failure->message();
      break;
    }
    if (!co_await sleep(reconnect_delay(consecutive_errors, options.policy))) break;
  }
  base::log::debug(kDtLoopLog, "DingTalk WS loop exited");
  if (ended_by_itself) {
    state->ended.set(*ended_by_itself);
    state->status = PluginStatus::Error;
    if (callbacks.loop_ended) co_await callbacks.loop_ended(*ended_by_itself);
  }
}

DingtalkPlugin::DingtalkPlugin(std::string api_base, StreamLoopOptions loop_options)
    : api_base_(std::move(api_base)), loop_options_(std::move(loop_options)) {}

DingtalkPlugin::~DingtalkPlugin() = default;

ChannelResult<void> DingtalkPlugin::fail_initialize(ChannelError error, std::string last_error) {
  state_->status = PluginStatus::Error;
  last_error_ = std::move(last_error);
  return std::unexpected(std::move(error));
}

base::Task<ChannelResult<void>> DingtalkPlugin::initialize(api_types::PluginConfig config,
                                                           PluginCallbacks callbacks) {
  state_->status = PluginStatus::Initializing;
  const auto& credentials = config.credentials;
  if (!credentials.client_id || credentials.client_id->empty()) {
    co_return fail_initialize(ChannelError::make(Kind::InvalidConfig, "Missing DingTalk client_id"),
                              "Missing DingTalk client_id");
  }
  if (!credentials.client_secret || credentials.client_secret->empty()) {
    co_return fail_initialize(
        ChannelError::make(Kind::InvalidConfig, "Missing DingTalk client_secret"),
        "Missing DingTalk client_secret");
  }
  base::http::ClientOptions options;
  options.request_timeout = kDingtalkRequestTimeout;
  auto client = base::http::Client::create(std::move(options));
  if (!client) {
    auto text = fmt::format("HTTP client init failed: {}", client.error());
    co_return fail_initialize(ChannelError::make(Kind::ConnectionFailed, text), text);
  }
  auto api = std::make_shared<const DingtalkApi>(
      std::move(*client), api_base_, *credentials.client_id, *credentials.client_secret);
  auto info = co_await api->get_bot_info();
  if (!info) {
    auto text = fmt::format("Credential validation failed: {}", info.error().message());
    co_return fail_initialize(std::move(info.error()), std::move(text));
  }
  const std::string nick = info->nick.value_or("");
  const std::string id = info->robotUserId.value_or("");
  bot_info_ = api_types::BotInfo{id, std::nullopt, nick};
  base::log::info(kDtLoopLog, "DingTalk bot initialized", {{"bot_name", nick}, {"bot_id", id}});
  api_ = api;
  auto [publisher, watch] = base::make_watch<bool>();
  auto loop = ws_stream_loop(api_, std::move(callbacks), watch, state_, loop_options_);
  loop_ = co_await spawn_receive_loop(std::move(publisher), std::move(loop));
  state_->status = PluginStatus::Ready;
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> DingtalkPlugin::start() {
  state_->status = PluginStatus::Running;
  base::log::info(kDtLoopLog, "DingTalk plugin started");
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> DingtalkPlugin::stop() {
  state_->status = PluginStatus::Stopping;
  co_await stop_receive_loop(loop_);
  api_.reset();
  state_->status = PluginStatus::Stopped;
  base::log::info(kDtLoopLog, "DingTalk plugin stopped");
  co_return ChannelResult<void>{};
}

namespace {
constexpr std::size_t kRobotFallbackMemory = 256;
}  // namespace

base::Task<ChannelResult<std::string>> DingtalkPlugin::send_message(
    std::string chat_id, api_types::UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) {
    co_return std::unexpected(ChannelError::make(Kind::PlatformApi, "Plugin not initialized"));
  }
  std::string text = truncate_dingtalk_text(message.text.value_or(""));
  // Held across the calls and their rate-limit waits: the chat's next
  // message goes out after this one.
  auto turn = co_await chat_order_.lock(chat_id);
  auto sent = co_await send_in_order(*api, chat_id, std::move(text), message.buttons.has_value(),
                                     message.streamed);
  if (!sent) {
    base::log::warn(kDtLoopLog, "DingTalk message not delivered",
                    {{"chat_id", chat_id}, {"error", sent.error().message()}});
  }
  co_return sent;
}

base::Task<ChannelResult<std::string>> DingtalkPlugin::send_in_order(const DingtalkApi& api,
                                                                     std::string chat_id,
                                                                     std::string text,
                                                                     bool has_buttons,
                                                                     bool streamed) {
  // A reply with buttons is complete as it is: a robot message. Any other
  // is an AI card: opened empty for the edits of a streamed reply to fill,
  // or finished with its text for a message nothing edits (a notice, an
  // error, a button's answer).
  if (!has_buttons) {
    auto card = co_await api.send_ai_card(
        chat_id, streamed ? std::nullopt : std::optional<std::string>(text));
    if (card) co_return std::move(*card);
    base::log::warn(kDtLoopLog, "AI Card send failed, falling back to Open API",
                    {{"error", card.error().message()}});
    auto sent = co_await api.send_robot_message(std::move(chat_id), std::move(text));
    if (sent) {
      std::lock_guard lock(fallback_mu_);
      robot_fallbacks_.push_back(*sent);
      if (robot_fallbacks_.size() > kRobotFallbackMemory) robot_fallbacks_.pop_front();
    }
    co_return sent;
  }
  co_return co_await api.send_robot_message(std::move(chat_id), std::move(text));
}

bool DingtalkPlugin::can_edit_message(const std::string& message_id) const {
  std::lock_guard lock(fallback_mu_);
  return std::find(robot_fallbacks_.begin(), robot_fallbacks_.end(), message_id) ==
         robot_fallbacks_.end();
}

base::Task<ChannelResult<void>> DingtalkPlugin::edit_message(
    std::string chat_id, std::string message_id, api_types::UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) {
    co_return std::unexpected(ChannelError::make(Kind::PlatformApi, "Plugin not initialized"));
  }
  std::string text = truncate_dingtalk_text(message.text.value_or(""));
  // A reply cut at the limit asks for the same streaming write while it
  // grows; the final write (with buttons) always closes the card.
  const bool streaming = !message.buttons.has_value();
  auto shown = shown_;
  if (streaming && shown->shows(message_id, text)) co_return ChannelResult<void>{};
  auto turn = co_await chat_order_.lock(chat_id);
  auto written = co_await api->write_ai_card(message_id, text, std::move(message.buttons));
  if (!written) {
    base::log::warn(
        kDtLoopLog, "DingTalk message update not delivered",
        {{"chat_id", chat_id}, {"message_id", message_id}, {"error", written.error().message()}});
  } else if (streaming) {
    shown->remember(std::move(message_id), std::move(text));
  }
  co_return written;
}

std::unique_ptr<ChannelPlugin> make_dingtalk_plugin() { return std::make_unique<DingtalkPlugin>(); }

}  // namespace quroui::channel::dingtalk
