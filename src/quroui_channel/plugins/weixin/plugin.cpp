#include "quroui_channel/plugins/weixin/plugin.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "base/on_strand.h"
#include "base/logging.h"
#include "base/record.h"
#include "base/within.h"
#include "quroui_common/id.h"

namespace quroui::channel::weixin {
namespace {

constexpr std::string_view kWxPluginLog = "quroui_channel::plugins::weixin::plugin";
constexpr std::string_view kWxApiLog = "quroui_channel::plugins::weixin::api";
constexpr std::chrono::milliseconds kWxRetryWait{2000};
constexpr std::chrono::milliseconds kWxLongWait{30000};
// The failure in a row that waits the long wait and restarts the count.
constexpr std::uint32_t kWxLongWaitAt = 3;

using api_types::PluginStatus;
using Kind = ChannelError::Kind;

ChannelError wx_error(Kind kind, std::string text) {
  return ChannelError::make(kind, std::move(text));
}

std::int64_t wx_now_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

// A random (version 4) UUID in its hyphenated lower-case form.
std::string wx_client_id() {
  std::array<std::uint8_t, 16> bytes{};
  (void)common::fill_os_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

base::Task<void> wx_handle_message(PluginCallbacks& callbacks, ContextTokens& tokens,
                                   plugins::RecentMessageIds& seen, WeixinRawMessage m) {
  if (!m.from_user_id || m.from_user_id->empty()) co_return;
  const std::string& from = *m.from_user_id;
  // Before the content: a message without text still refreshes the token.
  if (m.context_token && !m.context_token->empty()) tokens.put(from, std::move(*m.context_token));
  if (!seen.first_sighting(m.msg_id.value_or(""))) {
    base::log::debug(kWxPluginLog, "WeChat duplicate message, skipping",
                     {{"msg_id", m.msg_id.value_or("")}});
    co_return;
  }
  static const std::vector<WeixinRawItem> kNoItems;
  auto content = extract_content(m.item_list ? *m.item_list : kNoItems);
  if (content.text.empty() && content.not_passed.empty()) co_return;
  api_types::UnifiedIncomingMessage in;
  in.id = m.msg_id.value_or("");
  in.delivery_key = in.id;
  in.chat_id = from;
  in.user.id = from;
  in.user.display_name = sender_display_name(from);
  in.content.content_type = content.content_type;
  in.content.text = std::move(content.text);
  in.not_passed = std::move(content.not_passed);
  in.text_from_voice = content.from_voice;
  in.timestamp = wx_now_seconds();
  in.platform = api_types::PluginType::Weixin;
  // A closed queue means the core has stopped listening: drop quietly.
  (void)co_await callbacks.messages.send(std::move(in));
}

// One getupdates, or nothing when the loop was told to stop while it ran.
base::Task<std::optional<ChannelResult<UpdatesBatch>>> wx_poll_once(
    std::shared_ptr<const WeixinApi> api, std::string cursor, base::Watch<bool> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto request = api->get_updates(std::move(cursor));
  auto stop = shutdown.wait();
  auto racing = base::first_of(std::move(request), std::move(stop));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

std::string wx_optional_code(const std::optional<std::int32_t>& code) {
  return code ? std::to_string(*code) : std::string("none");
}

}  // namespace

void ContextTokens::put(const std::string& user_id, std::string token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(user_id, std::move(token));
}

std::optional<std::string> ContextTokens::find(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const auto found = tokens_.find(user_id);
  if (found == tokens_.end()) return std::nullopt;
  return found->second;
}

void ContextTokens::clear() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

std::string UnsettledSends::client_id(const std::string& chat_id, const std::string& text) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(chat_id);
  if (found != entries_.end() && found->second.text == text) return found->second.client_id;
  return wx_client_id();
}

void UnsettledSends::failed(const std::string& chat_id, std::string text, std::string client_id) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kWeixinUnsettledChats && !entries_.contains(chat_id)) {
    entries_.erase(entries_.begin());
  }
  entries_.insert_or_assign(chat_id, Entry{std::move(text), std::move(client_id)});
}

void UnsettledSends::settled(const std::string& chat_id) {
  std::lock_guard lock(mu_);
  entries_.erase(chat_id);
}

namespace {

// The cursors of the accounts polled in this process, by account.
struct WxKeptCursors {
  std::mutex mu;
  std::unordered_map<std::string, std::string> by_key;
};

WxKeptCursors& wx_kept_cursors() {
  static WxKeptCursors kept;
  return kept;
}

}  // namespace

std::string weixin_kept_cursor(const std::string& key) {
  auto& kept = wx_kept_cursors();
  std::lock_guard lock(kept.mu);
  const auto found = kept.by_key.find(key);
  return found == kept.by_key.end() ? std::string() : found->second;
}

void weixin_keep_cursor(const std::string& key, std::string cursor) {
  auto& kept = wx_kept_cursors();
  std::lock_guard lock(kept.mu);
  kept.by_key.insert_or_assign(key, std::move(cursor));
}

base::Task<void> poll_loop(std::shared_ptr<const WeixinApi> api, PluginCallbacks callbacks,
                           base::Watch<bool> shutdown, std::shared_ptr<ContextTokens> tokens,
                           WeixinLoopOptions options) {
  ReconnectSleeper sleep = options.sleep ? options.sleep : shutdown_aware_sleeper(shutdown);
  std::string cursor = options.cursor_key.empty() ? std::string()
                                                  : weixin_kept_cursor(options.cursor_key);
  std::uint32_t consecutive_failures = 0;
  plugins::RecentMessageIds seen;
  while (true) {
    if (shutdown.settled()) {
      base::log::debug(kWxPluginLog, "WeChat poll loop received shutdown signal");
      break;
    }
    auto polled = co_await wx_poll_once(api, cursor, shutdown);
    if (!polled) {
      base::log::debug(kWxPluginLog, "WeChat poll loop received shutdown signal");
      break;
    }
    auto& outcome = *polled;
    if (outcome && !outcome->api_error()) {
      consecutive_failures = 0;
      auto& batch = *outcome;
      for (const auto& [index, why] : batch.skipped) {
        // The reader's text may quote message content: the index only.
        (void)why;
        base::log::warn(kWxPluginLog, "WeChat message skipped: unreadable",
                        {{"index", static_cast<std::int64_t>(index)}});
      }
      // iLink answered these for the cursor given: a loop told to stop
      // meanwhile still hands them on, since the next loop will ask from
      // after them.
      for (auto& message : batch.messages) {
        co_await wx_handle_message(callbacks, *tokens, seen, std::move(message));
      }
      if (batch.cursor) {
        cursor = std::move(*batch.cursor);
        if (!options.cursor_key.empty()) weixin_keep_cursor(options.cursor_key, cursor);
      }
      continue;
    }
    ++consecutive_failures;
    if (!outcome) {
      base::log::warn(kWxPluginLog, "WeChat poll error",
                      {{"error", outcome.error().message()},
                       {"consecutive_failures", static_cast<std::int64_t>(consecutive_failures)}});
    } else {
      // The whole answer is dropped: its cursor and messages alike.
      base::log::warn(kWxPluginLog, "WeChat getupdates API error",
                      {{"ret", wx_optional_code(outcome->ret)},
                       {"errcode", wx_optional_code(outcome->errcode)},
                       {"consecutive_failures", static_cast<std::int64_t>(consecutive_failures)}});
    }
    const bool long_wait = consecutive_failures >= kWxLongWaitAt;
    if (long_wait) consecutive_failures = 0;
    if (!co_await sleep(long_wait ? kWxLongWait : kWxRetryWait)) {
      base::log::debug(kWxPluginLog, long_wait ? "WeChat poll loop shutdown during backoff"
                                               : "WeChat poll loop shutdown during retry");
      break;
    }
  }
  base::log::debug(kWxPluginLog, "WeChat poll loop exited");
}

WeixinPlugin::WeixinPlugin(WeixinLoopOptions loop_options)
    : loop_options_(std::move(loop_options)) {}

// Dropping the publisher settles the watch: the loop ends at its next
// check, or at once during a poll or a wait.
WeixinPlugin::~WeixinPlugin() = default;

ChannelResult<void> WeixinPlugin::fail_initialize(ChannelError error, std::string last_error) {
  status_ = PluginStatus::Error;
  last_error_ = std::move(last_error);
  return std::unexpected(std::move(error));
}

base::Task<ChannelResult<void>> WeixinPlugin::initialize(api_types::PluginConfig config,
                                                         PluginCallbacks callbacks) {
  status_ = PluginStatus::Initializing;
  const auto& credentials = config.credentials;
  if (!credentials.bot_token || credentials.bot_token->empty()) {
    co_return fail_initialize(wx_error(Kind::InvalidConfig, "Missing WeChat bot_token"),
                              "Missing WeChat bot_token");
  }
  if (!credentials.account_id || credentials.account_id->empty()) {
    co_return fail_initialize(wx_error(Kind::InvalidConfig, "Missing WeChat account_id"),
                              "Missing WeChat account_id");
  }
  std::string base_url = weixin_api_base_setting();
  if (const auto found = credentials.extra.find("baseUrl");
      found != credentials.extra.end() && found->second.is_string()) {
    base_url = found->second.get<std::string>();
  }
  base::http::ClientOptions options;
  options.request_timeout = kWeixinPollTimeout;
  auto client = base::http::Client::create(std::move(options));
  if (!client) {
    auto text = fmt::format("HTTP client init failed: {}", client.error());
    co_return fail_initialize(wx_error(Kind::ConnectionFailed, text), text);
  }
  const std::string& account = *credentials.account_id;
  bot_info_ = api_types::BotInfo{account, std::nullopt, fmt::format("WeChat Bot ({})", account)};
  base::log::info(kWxPluginLog, "WeChat bot initialized", {{"account_id", account}});
  const std::string cursor_key = base_url + '\n' + account + '\n' + *credentials.bot_token;
  api_ = std::make_shared<const WeixinApi>(std::move(*client), std::move(base_url),
                                           *credentials.bot_token);

  // Nothing here reaches iLink: a check's plugin has nothing more to try,
  // and a getupdates of its own would compete with the running bot's.
  if (callbacks.check_only) {
    status_ = PluginStatus::Ready;
    co_return ChannelResult<void>{};
  }
  // A second initialize replaces the loop: the earlier one loses its
  // publisher and ends.
  auto [publisher, watch] = base::make_watch<bool>();
  // WeChat has no buttons: the confirmation sender is not kept.
  PluginCallbacks loop_callbacks;
  loop_callbacks.messages = std::move(callbacks.messages);
  loop_callbacks.loop_ended = std::move(callbacks.loop_ended);
  // The service, the account and its token: a new token is another
  // login, whose cursor starts afresh.
  WeixinLoopOptions loop_options = loop_options_;
  loop_options.cursor_key = cursor_key;
  auto loop = poll_loop(api_, std::move(loop_callbacks), watch, tokens_, std::move(loop_options));
  loop_ = co_await spawn_receive_loop(std::move(publisher), std::move(loop));
  status_ = PluginStatus::Ready;
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> WeixinPlugin::start() {
  status_ = PluginStatus::Running;
  base::log::info(kWxPluginLog, "WeChat plugin started");
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> WeixinPlugin::stop() {
  status_ = PluginStatus::Stopping;
  co_await stop_receive_loop(loop_);
  api_.reset();
  tokens_->clear();
  status_ = PluginStatus::Stopped;
  base::log::info(kWxPluginLog, "WeChat plugin stopped");
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<std::string>> WeixinPlugin::send_message(
    std::string chat_id, api_types::UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(wx_error(Kind::PlatformApi, "Plugin not initialized"));
  const std::string text = message.text.value_or("");
  SendMessageRequest request;
  request.msg.to_user_id = chat_id;
  request.msg.client_id = unsettled_.client_id(chat_id, text);
  request.msg.item_list.push_back({1, SendTextItem{text}});
  request.msg.context_token = tokens_->find(chat_id);
  base::log::debug(kWxApiLog, "Sending WeChat message", {{"to_user_id", chat_id}});
  auto answer = co_await api->post(kSendMessagePath, base::write_json(request), kWeixinSendTimeout);
  std::optional<ChannelError> failure;
  if (!answer) {
    failure = std::move(answer.error());
  } else if (auto parsed = base::parse_json(*answer); !parsed) {
    failure = wx_error(Kind::PlatformApi, fmt::format("{} parse failed: {}", kSendMessagePath,
                                                      parsed.error().message));
  }
  if (failure) {
    const std::string shown = failure->message();
    base::log::warn(kWxApiLog, "sendmessage failed", {{"to_user_id", chat_id}, {"error", shown}});
    auto error = wx_error(Kind::SendFailed, fmt::format("sendmessage failed: {}", shown));
    // Sending again may pass where the failure was in passing, or where
    // the answer was not the platform's own.
    if (failure->is_transient() || answer) {
      error.set_transient();
      unsettled_.failed(chat_id, text, request.msg.client_id);
    } else {
      unsettled_.settled(chat_id);
    }
    co_return std::unexpected(std::move(error));
  }
  unsettled_.settled(chat_id);
  co_return std::string();
}

base::Task<ChannelResult<void>> WeixinPlugin::edit_message(
    std::string chat_id, std::string /*message_id*/, api_types::UnifiedOutgoingMessage message) {
  // WeChat cannot edit: the new text arrives as a further message.
  auto sent = co_await send_message(std::move(chat_id), std::move(message));
  if (!sent) co_return std::unexpected(sent.error());
  co_return ChannelResult<void>{};
}

std::unique_ptr<ChannelPlugin> make_weixin_plugin() { return std::make_unique<WeixinPlugin>(); }

}  // namespace quroui::channel::weixin
