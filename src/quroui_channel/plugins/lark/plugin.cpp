#include "quroui_channel/plugins/lark/plugin.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_channel/plugin_tasks.h"
#include "quroui_channel/plugins/lark/frames.h"

namespace quroui::channel::lark {
namespace {

constexpr std::string_view kLarkPluginLog = "quroui_channel::plugins::lark::plugin";

using api_types::PluginStatus;
using Kind = ChannelError::Kind;

ChannelError lark_plugin_error(Kind kind, std::string text) {
  return ChannelError::make(kind, std::move(text));
}

// One data frame: acknowledged first, whatever its payload turns out to be,
// then joined with its siblings and handed on when complete.
base::Task<void> lark_handle_data_frame(base::WsClient& ws, PbFrame frame, FragmentCache& cache,
                                        PluginCallbacks& callbacks, LarkSeenEvents& seen) {
  auto acked = co_await ws.send_binary(encode_frame(build_ack_frame(frame)));
  if (!acked) {
    base::log::warn(kLarkPluginLog, "Failed to send Lark ack frame", {{"error", acked.error()}});
  }
  const std::string message_id(frame_header(frame, "message_id").value_or(""));
  const auto sum = fragment_number(frame_header(frame, "sum"), 1);
  const auto seq = fragment_number(frame_header(frame, "seq"), 0);
  auto payload = cache.push(message_id, sum, seq, frame.payload);
  if (!payload) co_return;
  const std::string type(frame_header(frame, "type").value_or(""));
  if (type != "event" && type != "card") co_return;
  if (!base::is_valid_utf8(*payload)) {
    base::log::warn(kLarkPluginLog, "Lark frame payload is not valid UTF-8");
    co_return;
  }
  co_await handle_ws_text(std::move(*payload), type, callbacks, seen);
}

}  // namespace

std::string truncate_message(std::string_view text) {
  std::size_t chars = 0;
  std::size_t cut = text.size();  // byte offset after the 3997th character
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kLarkMaxMessageChars - 3) cut = i;
    ++chars;
  }
  if (chars <= kLarkMaxMessageChars) return std::string(text);
  // A character a reader sees as one (an emoji sequence, a flag) is kept
  // whole or left out whole.
  return std::string(text.substr(0, base::grapheme_floor(text, cut))) + "...";
}

std::string lark_url_for_log(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

base::Task<ChannelResult<LarkListenEnd>> connect_and_listen(
    std::string url, std::int32_t service_id, std::chrono::seconds ping_interval,
    PluginCallbacks& callbacks, LarkSeenEvents& seen, base::Watch<bool> shutdown,
    base::WsClientLimits limits) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  auto fail = [](std::string text) {
    return ChannelResult<LarkListenEnd>(
        std::unexpected(lark_plugin_error(Kind::ConnectionFailed, std::move(text))));
  };
  auto connector = base::build_ws_connector();
  if (!connector) co_return fail(connector.error());
  auto target = base::parse_ws_url(url);
  if (!target) co_return fail("Lark WS connect failed: " + target.error());
  auto connecting = base::WsClient::connect(std::move(*target), {}, *connector, limits);
  auto opened = co_await std::move(connecting);
  if (!opened) {
    const auto& failure = opened.error();
    co_return fail("Lark WS connect failed: " +
                   (failure.status ? fmt::format("HTTP {} {}", *failure.status, failure.reason)
                                   : failure.message));
  }
  base::WsClient& ws = **opened;
  base::log::info(kLarkPluginLog, "Lark WebSocket connected");

  FragmentCache cache;
  asio::steady_timer ping_timer(co_await asio::this_coro::executor);
  auto next_ping = std::chrono::steady_clock::now() + ping_interval;
  for (;;) {
    ping_timer.expires_at(next_ping);
    auto frame_wait = ws.next_frame();
    auto ping_wait = ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stop_wait = shutdown.wait();
    auto raced = co_await (std::move(frame_wait) || std::move(ping_wait) || std::move(stop_wait));
    if (raced.index() == 2) {
      base::log::debug(kLarkPluginLog, "Lark WS shutdown during listen");
      co_return LarkListenEnd::Shutdown;
    }
    if (raced.index() == 1) {
      auto sent = co_await ws.send_binary(encode_frame(build_ping_frame(service_id)));
      if (!sent) {
        base::log::warn(kLarkPluginLog, "Failed to send Lark ping frame",
                        {{"error", sent.error()}});
        co_return fail("Lark ping send failed");
      }
      base::log::debug(kLarkPluginLog, "Lark ping sent");
      next_ping = std::chrono::steady_clock::now() + ping_interval;
      cache.evict_expired();
      continue;
    }
    base::WsFrame frame = std::move(std::get<0>(raced));
    switch (frame.kind) {
      case base::WsFrame::Kind::Close:
        base::log::debug(kLarkPluginLog, "Lark WS received close frame");
        co_return LarkListenEnd::Closed;
      case base::WsFrame::Kind::Ended:
        co_return fail("Lark WS stream ended unexpectedly");
      case base::WsFrame::Kind::Error:
        co_return fail("Lark WS read error: " + frame.data);
      case base::WsFrame::Kind::Text:
        continue;
      case base::WsFrame::Kind::Binary:
        break;
    }
    auto decoded = decode_frame(frame.data);
    if (!decoded) {
      base::log::warn(kLarkPluginLog, "Failed to decode Lark protobuf frame",
                      {{"error", decoded.error()}});
      continue;
    }
    if (decoded->method == kLarkControlFrame) {
      // An interval of 0 would ping in a busy loop: the previous one stays.
      if (auto interval = handle_control_frame(*decoded); interval && *interval > 0) {
        ping_interval = std::chrono::seconds(*interval);
        next_ping = std::chrono::steady_clock::now() + ping_interval;
      }
      continue;
    }
    if (decoded->method != kLarkDataFrame) {
      base::log::debug(kLarkPluginLog, "Lark unknown frame method",
                       {{"method", static_cast<std::int64_t>(decoded->method)}});
      continue;
    }
    co_await lark_handle_data_frame(ws, std::move(*decoded), cache, callbacks, seen);
  }
}

base::Task<void> ws_loop(std::shared_ptr<const LarkApi> api, PluginCallbacks callbacks,
                         std::shared_ptr<LarkSeenEvents> seen, base::Watch<bool> shutdown,
                         std::shared_ptr<LarkLoopState> state, LarkLoopOptions options) {
  ReconnectSleeper sleep = options.sleep ? options.sleep : shutdown_aware_sleeper(shutdown);
  std::uint32_t consecutive_errors = 0;
  std::optional<std::string> ended_because;
  auto failed = [&](const ChannelError& error, std::string_view what) {
    ++consecutive_errors;
    base::log::warn(kLarkPluginLog, what,
                    {{"error", error.message()},
                     {"consecutive_errors", static_cast<std::int64_t>(consecutive_errors)}});
    if (options.policy.gives_up_at(consecutive_errors)) {
      base::log::error(kLarkPluginLog, "Lark max reconnect attempts reached");
      ended_because = error.message();
      return false;
    }
    return true;
  };
  while (true) {
    if (shutdown.settled()) {
      base::log::debug(kLarkPluginLog, "Lark WS loop received shutdown signal");
      break;
    }
    auto endpoint = co_await api->get_ws_endpoint();
    if (!endpoint) {
      // Credentials revoked or reset end the loop at once, with the
      // platform's reason; anything else is tried again.
      if (auto token = co_await api->refresh_token();
          !token && token.error().kind() == ChannelError::Kind::InvalidConfig) {
        base::log::error(kLarkPluginLog, "Lark refused the app credentials, stopping",
                         {{"error", token.error().text()}});
        ended_because = token.error().text();
        break;
      }
      if (!failed(endpoint.error(), "Lark WS endpoint fetch failed")) break;
      if (!co_await sleep(reconnect_delay(consecutive_errors, options.policy))) break;
      continue;
    }
    consecutive_errors = 0;
    std::chrono::seconds interval = kLarkDefaultPingInterval;
    if (endpoint->client_config && endpoint->client_config->ping_interval &&
        *endpoint->client_config->ping_interval > 0) {
      interval = std::chrono::seconds(*endpoint->client_config->ping_interval);
    }
    const std::int32_t service_id = extract_service_id(endpoint->url);
    base::log::debug(kLarkPluginLog, "Connecting to Lark WebSocket",
                     {{"url", lark_url_for_log(endpoint->url)},
                      {"service_id", static_cast<std::int64_t>(service_id)},
                      {"initial_ping_secs", static_cast<std::int64_t>(interval.count())}});
    auto listened = co_await connect_and_listen(endpoint->url, service_id, interval, callbacks,
                                                *seen, shutdown, options.ws_limits);
    if (listened && *listened == LarkListenEnd::Shutdown) break;
    if (listened) {
      // The platform closes connections it moves or restarts, and asks to
      // be connected to again, as after a drop.
      const auto closed =
          ChannelError::make(ChannelError::Kind::ConnectionFailed,
                             "Lark WS connection closed by the platform");
      if (!failed(closed, "Lark WS connection closed by the platform; reconnecting")) break;
      if (!co_await sleep(reconnect_delay(consecutive_errors, options.policy))) break;
      continue;
    }
    if (!failed(listened.error(), "Lark WS connection error")) break;
    if (!co_await sleep(reconnect_delay(consecutive_errors, options.policy))) break;
  }
  if (ended_because && !shutdown.settled()) {
    // Ended by itself: the bot is deaf until it is enabled again, which an
    // operator must be able to read in the default log.
    base::log::info(kLarkPluginLog, "Lark WS loop exited", {{"reason", *ended_because}});
    state->ended.set(*ended_because);
    state->status = PluginStatus::Error;
    if (callbacks.loop_ended) co_await callbacks.loop_ended(*ended_because);
  } else {
    base::log::debug(kLarkPluginLog, "Lark WS loop exited");
  }
}

LarkPlugin::LarkPlugin(std::string host, LarkLoopOptions loop_options)
    : host_(std::move(host)), loop_options_(std::move(loop_options)) {}

// Dropping the publisher settles the watch: a running loop and sweeper end
// at their next wait.
LarkPlugin::~LarkPlugin() = default;

ChannelResult<void> LarkPlugin::fail_initialize(ChannelError error, std::string last_error) {
  state_->status = PluginStatus::Error;
  last_error_ = std::move(last_error);
  return std::unexpected(std::move(error));
}

base::Task<ChannelResult<void>> LarkPlugin::initialize(api_types::PluginConfig config,
                                                       PluginCallbacks callbacks) {
  state_->status = PluginStatus::Initializing;
  const auto& app_id = config.credentials.app_id;
  const auto& app_secret = config.credentials.app_secret;
  if (!app_id || app_id->empty()) {
    co_return fail_initialize(lark_plugin_error(Kind::InvalidConfig, "Missing Lark app_id"),
                              "Missing Lark app_id");
  }
  if (!app_secret || app_secret->empty()) {
    co_return fail_initialize(lark_plugin_error(Kind::InvalidConfig, "Missing Lark app_secret"),
                              "Missing Lark app_secret");
  }
  base::http::ClientOptions options;
  options.request_timeout = kLarkRequestTimeout;
  auto client = base::http::Client::create(std::move(options));
  if (!client) {
    auto text = fmt::format("HTTP client init failed: {}", client.error());
    co_return fail_initialize(lark_plugin_error(Kind::ConnectionFailed, text), text);
  }
  auto api = std::make_shared<const LarkApi>(std::move(*client), host_, *app_id, *app_secret);
  auto bot = co_await api->get_bot_info();
  if (!bot) {
    auto text = fmt::format("Credential validation failed: {}", bot.error().message());
    co_return fail_initialize(std::move(bot.error()), std::move(text));
  }
  bot_info_ = api_types::BotInfo{bot->open_id, std::nullopt, bot->app_name};
  seen_->audience = LarkAudience{bot->open_id,
                                 config.config && config.config->require_mention.value_or(false)};
  base::log::info(kLarkPluginLog, "Lark bot initialized",
                  {{"bot_name", bot->app_name}, {"bot_id", bot->open_id}});
  api_ = std::move(api);
  callbacks_ = std::move(callbacks);
  state_->status = PluginStatus::Ready;
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> LarkPlugin::start() {
  state_->status = PluginStatus::Starting;
  if (!callbacks_ || !api_) {
    state_->status = PluginStatus::Error;
    co_return std::unexpected(lark_plugin_error(Kind::ConnectionFailed, "Plugin not initialized"));
  }
  // The callbacks are handed to the loop: a second start needs a new
  // initialize.
  PluginCallbacks callbacks = std::move(*callbacks_);
  callbacks_.reset();
  auto [publisher, watch] = base::make_watch<bool>();
  // Replacing the publisher settles an earlier loop's watch.
  shutdown_.emplace(std::move(publisher));
  // The WebSocket client runs on a strand of its own.
  boost::asio::any_io_executor strand =
      boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  loop_done_ = spawn_plugin_task(
      strand, ws_loop(api_, std::move(callbacks), seen_, watch, state_, loop_options_));
  sweeper_done_ = spawn_plugin_task(strand, run_dedup_sweeper(seen_, watch));
  state_->status = PluginStatus::Running;
  base::log::info(kLarkPluginLog, "Lark plugin started");
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> LarkPlugin::stop() {
  state_->status = PluginStatus::Stopping;
  if (shutdown_) {
    shutdown_->publish(true);
    shutdown_.reset();
  }
  co_await await_plugin_task(std::exchange(loop_done_, std::nullopt), kPluginLoopStopLimit);
  co_await await_plugin_task(std::exchange(sweeper_done_, std::nullopt),
                             std::chrono::milliseconds(2000));
  api_.reset();
  state_->status = PluginStatus::Stopped;
  base::log::info(kLarkPluginLog, "Lark plugin stopped");
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<std::string>> LarkPlugin::send_message(
    std::string chat_id, api_types::UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api)
    co_return std::unexpected(lark_plugin_error(Kind::PlatformApi, "Plugin not initialized"));
  auto card = build_interactive_card(truncate_message(message.text.value_or("")), message.buttons);
  auto shown = shown_;
  // Held across the call and its rate-limit waits: the chat's next card
  // goes out after this one.
  auto turn = co_await chat_order_.lock(chat_id);
  // A thread's replies stay in it; a chat's go to the chat.
  auto address = parse_lark_chat_address(chat_id);
  const bool in_thread = address.thread_root.has_value();
  auto sent = in_thread ? co_await api->reply_card(std::move(*address.thread_root), card)
                        : co_await api->send_card(std::move(address.chat_id), card);
  if (sent && in_thread) seen_->thread_cards.remember(*sent, chat_id);
  if (!sent) {
    base::log::warn(kLarkPluginLog, "Lark message not delivered",
                    {{"chat_id", chat_id}, {"error", sent.error().message()}});
  } else {
    shown->remember(*sent, std::move(card));
  }
  co_return sent;
}

base::Task<ChannelResult<void>> LarkPlugin::edit_message(
    std::string chat_id, std::string message_id, api_types::UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api)
    co_return std::unexpected(lark_plugin_error(Kind::PlatformApi, "Plugin not initialized"));
  auto card = build_interactive_card(truncate_message(message.text.value_or("")), message.buttons);
  auto shown = shown_;
  // A reply cut at the limit asks for the same card while it grows.
  if (shown->shows(message_id, card)) co_return ChannelResult<void>{};
  auto turn = co_await chat_order_.lock(chat_id);
  auto updated = co_await api->update_card(message_id, card);
  if (!updated) {
    base::log::warn(
        kLarkPluginLog, "Lark message update not delivered",
        {{"chat_id", chat_id}, {"message_id", message_id}, {"error", updated.error().message()}});
  } else {
    shown->remember(std::move(message_id), std::move(card));
  }
  co_return updated;
}

std::unique_ptr<ChannelPlugin> make_lark_plugin() { return std::make_unique<LarkPlugin>(); }

}  // namespace quroui::channel::lark
