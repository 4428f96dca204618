#include "quroui_channel/plugins/telegram/plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/logging.h"
#include "base/on_strand.h"
#include "base/record.h"
#include "quroui_channel/plugins/recent_ids.h"
#include "quroui_channel/plugins/telegram/helpers.h"
#include "quroui_channel/plugins/telegram/types.h"
#include "quroui_channel/telegram_html.h"

namespace quroui::channel::telegram {
namespace {

constexpr std::string_view kTgPluginLog = "quroui_channel::plugins::telegram::plugin";
constexpr std::string_view kTgApiLog = "quroui_channel::plugins::telegram::api";

using api_types::PluginStatus;
using Kind = ChannelError::Kind;

ChannelError tg_error(Kind kind, std::string text) {
  return ChannelError::make(kind, std::move(text));
}

base::Task<std::expected<std::string, std::string>> tg_exchange(const base::http::Client& client,
                                                                base::http::ClientRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  std::string body;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    body += **chunk;
    if (body.size() > kTelegramMaxAnswerBytes) {
      co_return std::unexpected(
          fmt::format("answer larger than {} bytes", kTelegramMaxAnswerBytes));
    }
  }
  co_return body;
}

std::string tg_display_name(const TgUser& user) {
  if (user.last_name && !user.last_name->empty()) {
    return fmt::format("{} {}", user.first_name, *user.last_name);
  }
  return user.first_name;
}

api_types::UnifiedUser tg_unified_user(const TgUser& user) {
  return {std::to_string(user.id), user.username, tg_display_name(user)};
}

std::optional<std::string> tg_parse_mode(std::optional<api_types::ParseMode> mode) {
  if (!mode) return std::nullopt;
  switch (*mode) {
    case api_types::ParseMode::Html:
      return "HTML";
    case api_types::ParseMode::MarkdownV2:
      return "MarkdownV2";
    case api_types::ParseMode::Markdown:
      return "Markdown";
  }
  return std::nullopt;
}

std::optional<InlineKeyboardMarkup> tg_inline_markup(
    const std::optional<api_types::ButtonRows>& rows) {
  if (!rows || rows->empty()) return std::nullopt;
  InlineKeyboardMarkup markup;
  for (const auto& row : *rows) {
    auto& out = markup.inline_keyboard.emplace_back();
    for (const auto& button : row) {
      out.push_back({button.label, format_callback_data(button), std::nullopt});
    }
  }
  return markup;
}

// Reads an answer's envelope; `what` names the method in the error texts.
ChannelResult<TgResponse> tg_read_answer(const std::expected<std::string, std::string>& body,
                                         std::string_view what, Kind kind) {
  if (!body)
    return std::unexpected(
        tg_error(kind, fmt::format("{} request failed: {}", what, body.error())));
  auto answer = base::read_json<TgResponse>(*body);
  if (!answer) {
    return std::unexpected(
        tg_error(kind, fmt::format("{} parse failed: {}", what, answer.error().message)));
  }
  return std::move(*answer);
}

// What a sendMessage/editMessageText answer says: the message's id, or the
// refusal; `entities_refused` tells a refusal of the text's markup.
struct TgMessageAnswer {
  ChannelResult<std::optional<std::int64_t>> id;
  bool entities_refused = false;
};

// A failure that came from the connection, or an answer that is not the
// Bot API's (a proxy's error page), may pass: it is marked transient.
TgMessageAnswer tg_message_answer(const std::expected<std::string, std::string>& body,
                                  std::string_view what) {
  auto answer = tg_read_answer(body, what, Kind::SendFailed);
  if (!answer) {
    answer.error().set_transient();
    return {std::unexpected(std::move(answer.error()))};
  }
  if (!answer->ok) {
    const std::string description = answer->description.value_or("");
    auto error = tg_error(Kind::SendFailed, fmt::format("{} failed: {}", what, description));
    if (const auto wait = telegram_flood_wait(*body)) {
      error.set_retry_after(*wait);
    } else if (answer->error_code.value_or(0) >= 500) {
      error.set_transient();
    } else if (description.starts_with("Bad Request: message is not modified")) {
      error.set_already_shown();
    }
    return {std::unexpected(std::move(error)),
            description.starts_with("Bad Request: can't parse entities")};
  }
  if (!answer->result || answer->result->is_null()) return {std::optional<std::int64_t>{}};
  auto message = base::read_value<TgMessage>(*answer->result);
  if (!message) {
    return {std::unexpected(tg_error(
        Kind::SendFailed, fmt::format("{} parse failed: {}", what, message.error().message)))};
  }
  return {std::optional<std::int64_t>{message->message_id}};
}

std::string tg_message_key(std::int64_t chat_id, std::int64_t message_id) {
  return fmt::format("{}:{}", chat_id, message_id);
}

// The white space the Bot API trims from both ends of a message's text.
constexpr std::string_view kTgTrimmed = " \t\n\r\v\f";

std::string_view tg_trim(std::string_view text) {
  const auto first = text.find_first_not_of(kTgTrimmed);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kTgTrimmed) - first + 1);
}

std::string_view tg_trimmed_tag_name(std::string_view tag) {
  tag.remove_prefix(tag.starts_with("</") ? 2 : 1);
  return tag.substr(0, std::min(tag.find_first_of(" \t\n\r/>"), tag.size()));
}

// What HTML shows once the Bot API has trimmed the white space off the
// ends of its text: that white space goes, and so do the tags that hold
// nothing that is left (in "<b>x\n</b>\n<i> </i>" only "<b>x" counts; the
// tags after the last character shown format nothing). A "<" in our HTML
// always opens a tag.
std::string tg_trim_html(std::string_view html) {
  std::vector<std::string_view> pieces;  // tags and the text between them
  for (std::size_t pos = 0; pos < html.size();) {
    const std::size_t end = html[pos] == '<' ? std::min(html.find('>', pos), html.size() - 1) + 1
                                             : std::min(html.find('<', pos), html.size());
    pieces.push_back(html.substr(pos, end - pos));
    pos = end;
  }
  const auto shows = [](std::string_view piece) {
    return !piece.starts_with('<') && piece.find_first_not_of(kTgTrimmed) != std::string_view::npos;
  };
  const auto first = std::find_if(pieces.begin(), pieces.end(), shows);
  if (first == pieces.end()) return {};
  const auto last = std::find_if(pieces.rbegin(), pieces.rend(), shows).base() - 1;
  // Of the tags before the first text, those still open there.
  std::vector<std::string_view> open;
  for (auto it = pieces.begin(); it != first; ++it) {
    if (!it->starts_with('<')) continue;
    if (!it->starts_with("</")) {
      open.push_back(*it);
    } else if (!open.empty() && tg_trimmed_tag_name(open.back()) == tg_trimmed_tag_name(*it)) {
      open.pop_back();
    }
  }
  *first = first->substr(first->find_first_not_of(kTgTrimmed));
  *last = last->substr(0, last->find_last_not_of(kTgTrimmed) + 1);
  std::string out;
  out.reserve(html.size());
  for (const auto tag : open) out += tag;
  for (auto it = first; it != last + 1; ++it) out += *it;
  return out;
}

// What a message shows once a request with `text`, `parse_mode` and
// `markup` is taken: the text with its formatting, as the Bot API keeps it
// (white space at its ends trimmed), and the buttons under it (a reply
// keyboard is no part of the message). HTML without a tag shows its text
// unformatted, as the same text sent plain does.
std::string tg_shown_content(const std::string& text, const std::optional<std::string>& parse_mode,
                             const std::optional<InlineKeyboardMarkup>& markup) {
  const std::string buttons = markup ? base::write_json(*markup) : std::string();
  if (!parse_mode || (*parse_mode == "HTML" && text.find('<') == std::string::npos)) {
    const std::string shown = parse_mode ? telegram_html_visible_text(text) : text;
    return fmt::format("{}\n\n{}", buttons, tg_trim(shown));
  }
  if (*parse_mode == "HTML") return fmt::format("{}\nHTML\n{}", buttons, tg_trim_html(text));
  return fmt::format("{}\n{}\n{}", buttons, *parse_mode, text);
}
std::string tg_shown_content(const SendMessageRequest& request) {
  return tg_shown_content(request.text, request.parse_mode, request.inline_markup);
}
std::string tg_shown_content(const EditMessageTextRequest& request) {
  return tg_shown_content(request.text, request.parse_mode, request.reply_markup);
}

// Sends `request` (a SendMessageRequest, or an EditMessageTextRequest of
// message `editing`) in the chat's turn, and remembers what the message
// shows once it is taken. Should Telegram refuse the markup all the same,
// the text goes once more without a parse mode, as the chat would have
// shown it, so that a reply is never lost to it; an edit whose plain text
// the message already shows is not sent. A final failure is logged with
// the chat.
template <class Request>
base::Task<TgMessageAnswer> tg_send_in_turn(const TelegramBotSender& sender,
                                            plugins::ShownMessages& shown, std::string method,
                                            Request request, const std::string& original_text,
                                            const std::string& chat_id,
                                            std::optional<std::int64_t> editing = std::nullopt) {
  auto turn = co_await sender.turn_of(request.chat_id);
  auto answer = tg_message_answer(co_await sender.post(method, base::write_json(request)), method);
  if (!answer.id && answer.entities_refused && request.parse_mode) {
    base::log::warn(kTgApiLog, "Telegram refused the formatting; sending the text plain",
                    {{"chat_id", chat_id}, {"error", answer.id.error().message()}});
    const std::string plain =
        *request.parse_mode == "HTML" ? telegram_html_visible_text(original_text) : original_text;
    request.text = truncate_message(plain);
    request.parse_mode.reset();
    if (editing &&
        shown.shows(tg_message_key(request.chat_id, *editing), tg_shown_content(request))) {
      co_return TgMessageAnswer{std::optional<std::int64_t>{*editing}};
    }
    answer = tg_message_answer(co_await sender.post(method, base::write_json(request)), method);
  }
  if (!answer.id) {
    base::log::warn(kTgApiLog, fmt::format("Telegram {} failed", method),
                    {{"chat_id", chat_id}, {"error", answer.id.error().message()}});
  } else if (const auto id = editing ? editing : *answer.id) {
    shown.remember(tg_message_key(request.chat_id, *id), tg_shown_content(request));
  }
  co_return answer;
}

base::Task<void> tg_deliver(PluginCallbacks& callbacks, api_types::UnifiedIncomingMessage message) {
  // A closed queue means the core has stopped listening: drop quietly.
  (void)co_await callbacks.messages.send(std::move(message));
}

std::string tg_chat_address_of(const TgMessage& m) {
  const bool topic = m.is_topic_message.value_or(false) && m.message_thread_id;
  return format_chat_address(m.chat.id, topic ? m.message_thread_id : std::nullopt);
}

base::Task<void> tg_handle_message(PluginCallbacks& callbacks, const PollLoopOptions& options,
                                   TgMessage m) {
  if (!m.from) co_return;
  const bool group = tg_is_group(m.chat);
  const bool addressed = tg_addressed(m, options.audience);
  if (group && !addressed && options.require_mention) co_return;
  api_types::UnifiedIncomingMessage in;
  in.group_chat = group;
  in.addressed = addressed;
  in.not_passed = tg_not_passed(m);
  in.id = std::to_string(m.message_id);
  in.delivery_key = in.id;
  in.chat_id = tg_chat_address_of(m);
  in.user = tg_unified_user(*m.from);
  in.content = extract_content(m);
  if (m.reply_to_message) in.reply_to_message_id = std::to_string(m.reply_to_message->message_id);
  in.timestamp = m.date;
  in.platform = api_types::PluginType::Telegram;
  co_await tg_deliver(callbacks, std::move(in));
}

base::Task<void> tg_handle_callback(const TelegramBotSender& sender, PluginCallbacks& callbacks,
                                    TgCallbackQuery q) {
  const std::string data = q.data.value_or("");
  auto parsed = parse_callback_data(data);
  if (auto confirmation =
          parsed ? tool_confirmation_of(parsed->action, parsed->params) : std::nullopt) {
    (void)co_await callbacks.confirmations.send(std::move(*confirmation));
  }
  const std::string chat_id = q.message ? tg_chat_address_of(*q.message) : std::to_string(q.from.id);
  api_types::UnifiedIncomingMessage in;
  in.id = q.id;
  in.delivery_key = q.id;
  in.chat_id = chat_id;
  in.user = tg_unified_user(q.from);
  in.content.content_type = api_types::MessageContentType::Action;
  in.content.text = data;
  if (parsed) {
    api_types::UnifiedAction action;
    action.action = parsed->action;
    action.params = parsed->params;
    action.category = parsed->category;
    action.context.platform = api_types::PluginType::Telegram;
    action.context.user_id = std::to_string(q.from.id);
    action.context.chat_id = chat_id;
    if (q.message) action.context.message_id = std::to_string(q.message->message_id);
    in.action = std::move(action);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  in.timestamp = now < 0 ? 0 : now;
  co_await tg_deliver(callbacks, std::move(in));

  const std::string body =
      base::write_json(AnswerCallbackQueryRequest{q.id, std::nullopt, std::nullopt});
  auto answer_body = co_await sender.post("answerCallbackQuery", body);
  auto answer = tg_read_answer(answer_body, "answerCallbackQuery", Kind::PlatformApi);
  if (answer && !answer->ok) {
    base::log::warn(kTgApiLog,
                    fmt::format("answerCallbackQuery error: {}", answer->description.value_or("")));
  }
}

// One getUpdates exchange.
struct TgPolled {
  ChannelResult<UpdateBatch> batch;
  // Flood control asked to wait this long before the next poll.
  std::optional<std::chrono::seconds> flood_wait;
  // The Bot API refused the token, in its words: no poll can pass again.
  std::optional<std::string> token_refused;
};

// The exchange, or nothing when the loop was told to stop while the long
// poll was under way.
base::Task<std::optional<TgPolled>> tg_poll_once(std::shared_ptr<const TelegramBotSender> sender,
                                                 std::string query, base::Watch<bool> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto request = sender->api().get("getUpdates", std::move(query));
  auto stop = shutdown.wait();
  auto racing = base::first_of(std::move(request), std::move(stop));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return std::nullopt;
  auto& body = std::get<0>(raced);
  if (!body) {
    co_return TgPolled{std::unexpected(
        tg_error(Kind::PlatformApi, fmt::format("getUpdates request failed: {}", body.error())))};
  }
  TgPolled polled{read_updates_answer(*body)};
  if (!polled.batch) {
    const std::string& text = polled.batch.error().text();
    polled.flood_wait = telegram_flood_wait(*body);
    polled.token_refused = telegram_token_refusal(*body);
    if (text.starts_with("getUpdates failed: ")) {
      base::log::warn(kTgApiLog, fmt::format("Telegram getUpdates error: {}", text.substr(19)));
    }
  }
  co_return polled;
}

}  // namespace

const std::string& telegram_api_base_setting() {
  static const std::string base = [] {
    const char* env = std::getenv(kTelegramApiBaseEnv);
    std::string value = env != nullptr && *env != '\0' ? env : std::string(kTelegramDefaultApiBase);
    while (value.ends_with('/')) value.pop_back();
    return value;
  }();
  return base;
}

base::Task<std::expected<std::string, std::string>> TelegramApi::get(std::string method,
                                                                     std::string query) const {
  base::http::ClientRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/{}{}{}", base_url, method, query.empty() ? "" : "?", query);
  co_return co_await tg_exchange(client, std::move(request));
}

base::Task<std::expected<std::string, std::string>> TelegramApi::post(std::string method,
                                                                      std::string json_body) const {
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", base_url, method);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_body);
  co_return co_await tg_exchange(client, std::move(request));
}

base::Task<void> poll_loop(std::shared_ptr<const TelegramBotSender> sender,
                           PluginCallbacks callbacks, base::Watch<bool> shutdown,
                           std::shared_ptr<TelegramLoopState> state, PollLoopOptions options) {
  ReconnectSleeper sleep = options.sleep ? options.sleep : shutdown_aware_sleeper(shutdown);
  std::optional<std::int64_t> offset;
  // An id is no order: after a week without updates Telegram numbers the
  // next ones afresh, lower than before, and they are new; only a true
  // repeat is skipped.
  plugins::RecentMessageIds handled;
  // Failures in a row set the back-off. However many there are, the loop
  // goes on: the network, Telegram's gateway or a second poller of the
  // token (409 Conflict) may all come right again, and Telegram keeps the
  // updates meanwhile. Only a refused token ends it.
  std::uint32_t consecutive_errors = 0;
  std::string last_failure;
  bool gave_up = false;
  while (true) {
    if (shutdown.settled()) {
      base::log::debug(kTgPluginLog, "Telegram poll loop received shutdown signal");
      break;
    }
    std::string query = fmt::format("timeout={}", kTelegramLongPollSeconds);
    if (offset) query += fmt::format("&offset={}", *offset);
    auto polled = co_await tg_poll_once(sender, std::move(query), shutdown);
    if (!polled) {
      base::log::debug(kTgPluginLog, "Telegram poll loop received shutdown signal");
      break;
    }
    if (polled->batch) {
      consecutive_errors = 0;
      auto& batch = *polled->batch;
      // The offset confirms every update of the answer, read or not (an
      // update that cannot be read must not be asked for again and stall
      // the bot): one past the last one received, wherever Telegram's
      // numbering stands.
      if (batch.last_update_id) offset = *batch.last_update_id + 1;
      for (const auto& skipped : batch.skipped) {
        base::log::warn(kTgPluginLog, "Telegram update skipped: unreadable",
                        {{"update_id", skipped.update_id ? std::to_string(*skipped.update_id)
                                                         : std::string("unknown")}});
      }
      for (auto& update : batch.updates) {
        if (shutdown.settled()) break;
        // An update is handled once, even when an answer repeats it; an id
        // lower than those handled is a new update after Telegram's
        // numbering started afresh.
        if (!handled.first_sighting(std::to_string(update.update_id))) continue;
        if (update.callback_query) {
          co_await tg_handle_callback(*sender, callbacks, std::move(*update.callback_query));
        } else if (update.message) {
          co_await tg_handle_message(callbacks, options, std::move(*update.message));
        }
      }
      continue;
    }
    if (polled->token_refused) {
      last_failure = fmt::format("Telegram refused the bot token: {}", *polled->token_refused);
      base::log::error(kTgPluginLog, "Telegram refused the bot token, stopping poll loop",
                       {{"description", *polled->token_refused}});
      gave_up = true;
      break;
    }
    if (polled->flood_wait) {
      base::log::warn(kTgPluginLog, "Telegram poll flood wait",
                      {{"retry_after", static_cast<std::int64_t>(polled->flood_wait->count())}});
      if (!co_await sleep(*polled->flood_wait)) {
        base::log::debug(kTgPluginLog, "Telegram poll loop shutdown during backoff");
        break;
      }
      continue;
    }
    ++consecutive_errors;
    last_failure = polled->batch.error().message();
    base::log::warn(kTgPluginLog, "Telegram poll error",
                    {{"error", last_failure},
                     {"consecutive_errors", static_cast<std::int64_t>(consecutive_errors)}});
    if (!co_await sleep(reconnect_delay(consecutive_errors, options.policy))) {
      base::log::debug(kTgPluginLog, "Telegram poll loop shutdown during backoff");
      break;
    }
  }
  base::log::debug(kTgPluginLog, "Telegram poll loop exited");
  if (gave_up) {
    state->ended.set(last_failure);
    state->status = PluginStatus::Error;
    if (callbacks.loop_ended) co_await callbacks.loop_ended(last_failure);
  }
}

TelegramPlugin::TelegramPlugin(std::string api_base, PollLoopOptions loop_options,
                               FloodControlOptions flood_options)
    : api_base_(std::move(api_base)),
      loop_options_(std::move(loop_options)),
      flood_options_(std::move(flood_options)) {}

// Dropping the publisher settles the watch: a loop still running ends at
// its next check, or at once when it is waiting on a long poll.
TelegramPlugin::~TelegramPlugin() = default;

ChannelResult<void> TelegramPlugin::fail_initialize(ChannelError error, std::string last_error) {
  state_->status = PluginStatus::Error;
  last_error_ = std::move(last_error);
  return std::unexpected(std::move(error));
}

base::Task<ChannelResult<void>> TelegramPlugin::initialize(api_types::PluginConfig config,
                                                           PluginCallbacks callbacks) {
  state_->status = PluginStatus::Initializing;
  const auto& token = config.credentials.token;
  if (!token || token->empty()) {
    co_return fail_initialize(tg_error(Kind::InvalidConfig, "Missing Telegram bot token"),
                              "Missing Telegram bot token");
  }
  base::http::ClientOptions options;
  options.request_timeout = kTelegramRequestTimeout;
  auto client = base::http::Client::create(std::move(options));
  if (!client) {
    auto text = fmt::format("HTTP client init failed: {}", client.error());
    co_return fail_initialize(tg_error(Kind::ConnectionFailed, text), text);
  }
  auto api = std::make_shared<TelegramApi>(
      TelegramApi{std::move(*client), fmt::format("{}/bot{}", api_base_, *token)});
  auto body = co_await api->get("getMe", "");
  auto answer = tg_read_answer(body, "getMe", Kind::PlatformApi);
  std::optional<TgUser> user;
  std::optional<ChannelError> failure;
  if (!answer) {
    failure = answer.error();
  } else if (!answer->ok) {
    failure = tg_error(Kind::ConnectionFailed,
                       fmt::format("Telegram getMe failed: {}", answer->description.value_or("")));
  } else if (!answer->result || answer->result->is_null()) {
    failure = tg_error(Kind::PlatformApi, "getMe returned no result");
  } else if (auto read = base::read_value<TgUser>(*answer->result)) {
    user = std::move(*read);
  } else {
    failure =
        tg_error(Kind::PlatformApi, fmt::format("getMe parse failed: {}", read.error().message));
  }
  if (failure) {
    auto text = fmt::format("Token validation failed: {}", failure->message());
    co_return fail_initialize(std::move(*failure), std::move(text));
  }
  bot_info_ = api_types::BotInfo{std::to_string(user->id), user->username, user->first_name};
  base::log::info(kTgPluginLog, "Telegram bot initialized",
                  {{"bot_id", bot_info_->id}, {"bot_username", user->username.value_or("")}});
  sender_ = std::make_shared<const TelegramBotSender>(std::move(api), flood_options_);
  loop_options_.audience = TgAudience{user->id, user->username.value_or("")};
  loop_options_.require_mention = config.config && config.config->require_mention.value_or(false);
  callbacks_ = std::move(callbacks);
  state_->status = PluginStatus::Ready;
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> TelegramPlugin::start() {
  state_->status = PluginStatus::Starting;
  if (loop_.running()) {
    state_->status = PluginStatus::Running;
    co_return ChannelResult<void>{};
  }
  if (!sender_)
    co_return std::unexpected(tg_error(Kind::PlatformApi, "Telegram plugin not initialized"));
  if (!callbacks_) {
    co_return std::unexpected(tg_error(Kind::PlatformApi, "Telegram callbacks not initialized"));
  }
  auto [publisher, watch] = base::make_watch<bool>();
  auto loop = poll_loop(sender_, *callbacks_, watch, state_, loop_options_);
  loop_ = co_await spawn_receive_loop(std::move(publisher), std::move(loop));
  state_->status = PluginStatus::Running;
  base::log::info(kTgPluginLog, "Telegram plugin started");
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> TelegramPlugin::stop() {
  state_->status = PluginStatus::Stopping;
  co_await stop_receive_loop(loop_);
  sender_.reset();
  callbacks_.reset();
  state_->status = PluginStatus::Stopped;
  base::log::info(kTgPluginLog, "Telegram plugin stopped");
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<std::string>> TelegramPlugin::send_message(
    std::string chat_id, api_types::UnifiedOutgoingMessage message) {
  auto sender = sender_;
  if (!sender) co_return std::unexpected(tg_error(Kind::PlatformApi, "Plugin not initialized"));
  auto chat = parse_chat_address(chat_id);
  if (!chat) co_return std::unexpected(chat.error());
  const std::string text = message.text.value_or("");
  SendMessageRequest request;
  request.chat_id = chat->chat_id;
  request.message_thread_id = chat->thread_id;
  request.text = truncate_message(text, message.parse_mode == api_types::ParseMode::Html);
  request.parse_mode = tg_parse_mode(message.parse_mode);
  request.inline_markup = tg_inline_markup(message.buttons);
  if (!request.inline_markup && message.keyboard && !message.keyboard->empty()) {
    ReplyKeyboardMarkup keys;
    for (const auto& row : *message.keyboard) {
      auto& out = keys.keyboard.emplace_back();
      for (const auto& button : row) out.push_back({button.label});
    }
    keys.resize_keyboard = true;
    request.keyboard_markup = std::move(keys);
  }
  if (message.reply_to_message_id) {
    if (auto reply = parse_message_id(*message.reply_to_message_id))
      request.reply_to_message_id = *reply;
  }
  request.disable_notification = message.silent;
  base::log::debug(kTgApiLog, "Sending Telegram message", {{"chat_id", chat_id}});
  auto shown = shown_;
  auto sent =
      co_await tg_send_in_turn(*sender, *shown, "sendMessage", std::move(request), text, chat_id);
  if (!sent.id) co_return std::unexpected(sent.id.error());
  if (!*sent.id) {
    base::log::warn(kTgApiLog, "Telegram sendMessage failed",
                    {{"chat_id", chat_id}, {"error", "sendMessage returned no result"}});
    co_return std::unexpected(tg_error(Kind::SendFailed, "sendMessage returned no result"));
  }
  co_return std::to_string(**sent.id);
}

base::Task<ChannelResult<void>> TelegramPlugin::edit_message(
    std::string chat_id, std::string message_id, api_types::UnifiedOutgoingMessage message) {
  auto sender = sender_;
  if (!sender) co_return std::unexpected(tg_error(Kind::PlatformApi, "Plugin not initialized"));
  auto address = parse_chat_address(chat_id);
  if (!address) co_return std::unexpected(address.error());
  const auto chat = std::optional<std::int64_t>(address->chat_id);
  auto id = parse_message_id(message_id);
  if (!id) co_return std::unexpected(id.error());
  const std::string text = message.text.value_or("");
  EditMessageTextRequest request;
  request.chat_id = *chat;
  request.message_id = *id;
  request.text = truncate_message(text, message.parse_mode == api_types::ParseMode::Html);
  request.parse_mode = tg_parse_mode(message.parse_mode);
  request.reply_markup = tg_inline_markup(message.buttons);
  auto shown = shown_;
  if (shown->shows(tg_message_key(*chat, *id), tg_shown_content(request))) {
    base::log::debug(kTgApiLog, "Telegram message already shows this; not edited",
                     {{"chat_id", chat_id}, {"message_id", message_id}});
    co_return ChannelResult<void>{};
  }
  base::log::debug(kTgApiLog, "Editing Telegram message",
                   {{"chat_id", chat_id}, {"message_id", message_id}});
  auto edited = co_await tg_send_in_turn(*sender, *shown, "editMessageText", std::move(request),
                                         text, chat_id, *id);
  if (!edited.id) co_return std::unexpected(edited.id.error());
  co_return ChannelResult<void>{};
}

std::unique_ptr<ChannelPlugin> make_telegram_plugin() {
  PollLoopOptions options;
  options.policy = with_backoff_cap_setting(options.policy);
  return std::make_unique<TelegramPlugin>(telegram_api_base_setting(), std::move(options));
}

}  // namespace quroui::channel::telegram
