#include "quroui_channel/plugins/dingtalk/api.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"

namespace quroui::channel::dingtalk {
namespace {

constexpr std::string_view kDtApiLog = "quroui_channel::plugins::dingtalk::api";
constexpr std::string_view kDtPluginLog = "quroui_channel::plugins::dingtalk::plugin";
constexpr std::size_t kDtMaxAnswerBytes = std::size_t{8} << 20;
constexpr std::chrono::seconds kDtTokenMargin{300};

using Kind = ChannelError::Kind;

ChannelError dt_error(Kind kind, std::string text) {
  return ChannelError::make(kind, std::move(text));
}

std::int64_t dt_now_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

// At most `limit` bytes of `text`, cut back to a character's first byte.
std::string_view dt_head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

constexpr std::string_view kDtCardTemplate = "382e4302-551d-4880-bf29-a30acfab2e71.schema";
// Process-wide, so that two plugins never name two cards alike.
std::atomic<std::uint64_t> g_dt_out_track_counter{0};
std::atomic<std::uint64_t> g_dt_guid_counter{0};

std::int64_t dt_now_millis() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

// A reply's chat: a "group:" id names a conversation, any other a user
// (after a leading "user:").
struct DtChat {
  bool group = false;
  std::string id;
};
DtChat dt_chat_of(const std::string& chat_id) {
  if (chat_id.size() >= 6 && chat_id.starts_with("group:")) return {true, chat_id.substr(6)};
  if (chat_id.starts_with("user:")) return {false, chat_id.substr(5)};
  return {false, chat_id};
}

// The card parameters (a JSON object, so its keys come out in order).
base::Json dt_card_params(std::string flow_status, std::string content) {
  return base::Json{{"flowStatus", std::move(flow_status)},
                    {"msgContent", std::move(content)},
                    {"staticMsgContent", ""},
                    {"sys_full_json_obj", R"({"order":["msgContent"]})"}};
}

std::string dt_ack_text(std::string message_id, std::string data) {
  StreamAck ack;
  ack.headers.messageId = std::move(message_id);
  ack.data = std::move(data);
  return base::write_json(ack);
}

// The member `key` of a message's content object, or null.
const base::Json* dt_member(const std::optional<base::Json>& content, std::string_view key) {
  if (!content || !content->is_object()) return nullptr;
  const auto found = content->find(key);
  return found == content->end() ? nullptr : &*found;
}

base::Task<void> dt_handle_bot_message(std::string data, PluginCallbacks& callbacks,
                                       plugins::RecentMessageIds& seen) {
  auto read = base::read_json<BotMessageCallback>(data);
  if (!read) {
    base::log::warn(kDtPluginLog, "Failed to parse DingTalk bot message",
                    {{"error", read.error().message}, {"raw", std::string(dt_head(data, 200))}});
    co_return;
  }
  const BotMessageCallback& m = *read;
  base::log::debug(kDtPluginLog, "DingTalk bot message received",
                   {{"msg_id", m.msgId.value_or("")},
                    {"sender", m.senderNick.value_or("")},
                    {"msgtype", m.msgtype.value_or("")}});
  if (!seen.first_sighting(m.msgId.value_or(""))) {
    base::log::debug(kDtPluginLog, "DingTalk duplicate message, skipping",
                     {{"msg_id", m.msgId.value_or("")}});
    co_return;
  }
  const std::string sender = m.senderStaffId ? *m.senderStaffId : m.senderId.value_or("unknown");
  api_types::UnifiedIncomingMessage in;
  in.id = m.msgId.value_or("");
  in.delivery_key = in.id;
  in.chat_id = m.conversationType == std::optional<std::string>("2")
                   ? "group:" + m.conversationId.value_or("")
                   : "user:" + sender;
  in.user.id = sender;
  in.user.display_name = m.senderNick.value_or("");
  in.content = extract_message_content(m.msgtype.value_or("text"), m, &in.not_passed,
                                       &in.text_from_voice);
  // A group robot is sent only the messages that mention it.
  in.group_chat = m.conversationType == std::optional<std::string>("2");
  in.addressed = !in.group_chat || m.isInAtList.value_or(true);
  in.timestamp = m.createAt ? *m.createAt / 1000 : dt_now_seconds();
  in.platform = api_types::PluginType::Dingtalk;
  (void)co_await callbacks.messages.send(std::move(in));
}

base::Task<void> dt_handle_card_action(std::string data, PluginCallbacks& callbacks) {
  auto read = base::read_json<CardActionCallback>(data);
  if (!read) {
    base::log::warn(kDtPluginLog, "Failed to parse DingTalk card action",
                    {{"error", read.error().message}});
    co_return;
  }
  const std::string user = read->userId.value_or("");
  base::log::debug(kDtPluginLog, "DingTalk card action received", {{"user_id", user}});
  std::string callback_data;
  if (read->content) {
    auto content = base::parse_json(*read->content);
    if (content && content->value.is_object()) {
      const auto found = content->value.find("action");
      if (found != content->value.end() && found->is_string()) {
        callback_data = found->get<std::string>();
      }
    }
  }
  auto parsed = parse_dingtalk_callback(callback_data);
  // The pair goes first, then the press as an action for the executor.
  if (auto confirmation =
          parsed ? tool_confirmation_of(parsed->action, parsed->params) : std::nullopt) {
    (void)co_await callbacks.confirmations.send(std::move(*confirmation));
  }
  const std::string chat_id = read->openConversationId && !read->openConversationId->empty()
                                  ? "group:" + *read->openConversationId
                                  : "user:" + user;
  api_types::UnifiedIncomingMessage in;
  const auto now = dt_now_seconds();
  in.id = fmt::format("card_{}", now);
  in.chat_id = chat_id;
  in.user.id = user;
  in.user.display_name = user;
  in.content.content_type = api_types::MessageContentType::Action;
  in.content.text = callback_data;
  if (parsed) {
    api_types::UnifiedAction action;
    action.action = parsed->action;
    action.category = parsed->category == "platform" ? api_types::ActionCategory::Platform
                      : parsed->category == "chat"   ? api_types::ActionCategory::Chat
                                                     : api_types::ActionCategory::System;
    action.params = parsed->params;
    action.context.platform = api_types::PluginType::Dingtalk;
    action.context.user_id = user;
    action.context.chat_id = chat_id;
    in.action = std::move(action);
  }
  in.timestamp = now;
  in.platform = api_types::PluginType::Dingtalk;
  (void)co_await callbacks.messages.send(std::move(in));
}

}  // namespace

const std::string& dingtalk_api_base_setting() {
  static const std::string base = [] {
    const char* env = std::getenv(kDingtalkApiBaseEnv);
    std::string value = env != nullptr && *env != '\0' ? env : std::string(kDingtalkDefaultApiBase);
    while (value.ends_with('/')) value.pop_back();
    return value;
  }();
  return base;
}

bool dingtalk_rate_limited(int status, std::string_view body) {
  if (status == 429) return true;
  // Only an answer that may name a throttling code is parsed again.
  if (body.find("QpsLimit") == std::string_view::npos &&
      body.find("Throttling") == std::string_view::npos &&
      body.find("9000") == std::string_view::npos && body.find("9001") == std::string_view::npos) {
    return false;
  }
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->value.is_object()) return false;
  const auto& value = parsed->value;
  if (auto code = value.find("code"); code != value.end() && code->is_string()) {
    const auto& text = code->get_ref<const std::string&>();
    if (text.find("QpsLimit") != std::string::npos || text.starts_with("Throttling")) return true;
  }
  if (auto errcode = value.find("errcode");
      errcode != value.end() && errcode->is_number_integer()) {
    const auto number = errcode->get<std::int64_t>();
    return number == 90002 || number == 90018 || number == 90019;
  }
  return false;
}

DingtalkApi::DingtalkApi(base::http::Client client, std::string base_url, std::string client_id,
                         std::string client_secret, plugins::RateLimitPolicy rate_limits)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      rate_limits_(rate_limits),
      token_(std::make_shared<base::AsyncRwLock<std::optional<TokenCache>>>()) {}

base::Task<std::expected<DingtalkApi::Answer, std::string>> DingtalkApi::exchange(
    std::string method, std::string path, std::string body,
    std::optional<std::string> token) const {
  base::http::ClientRequest request;
  request.method = std::move(method);
  request.url = base_url_ + path;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (token) request.headers.emplace_back("x-acs-dingtalk-access-token", std::move(*token));
  request.body = std::move(body);
  for (std::uint32_t refusals = 1;; ++refusals) {
    auto answer = co_await exchange_once(request);
    if (!answer || !dingtalk_rate_limited(answer->status, answer->body)) co_return answer;
    if (refusals >= rate_limits_.max_attempts) {
      // Its body would read as a success of most answers, whose members
      // are all optional.
      co_return std::unexpected(
          fmt::format("rate limited (HTTP {}): {}", answer->status, dt_head(answer->body, 200)));
    }
    const auto wait = plugins::rate_limit_wait(std::nullopt, refusals, rate_limits_);
    base::log::warn(kDtApiLog, "DingTalk rate limited, retrying",
                    {{"path", path},
                     {"attempt", static_cast<std::int64_t>(refusals)},
                     {"wait_ms", static_cast<std::int64_t>(wait.count())}});
    co_await plugins::rate_limit_sleep(wait);
  }
}

base::Task<std::expected<DingtalkApi::Answer, std::string>> DingtalkApi::exchange_once(
    const base::http::ClientRequest& request) const {
  auto response = co_await client_.send(request);
  if (!response) co_return std::unexpected(response.error().message);
  Answer answer;
  answer.status = response->status();
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    answer.body += **chunk;
    if (answer.body.size() > kDtMaxAnswerBytes) {
      co_return std::unexpected(fmt::format("answer larger than {} bytes", kDtMaxAnswerBytes));
    }
  }
  co_return answer;
}

base::Task<ChannelResult<std::string>> DingtalkApi::get_token(bool renew) const {
  if (!renew) {
    auto cached = co_await token_->read();
    if (*cached && std::chrono::steady_clock::now() + kDtTokenMargin <
                       (*cached)->obtained + (*cached)->lifetime) {
      co_return (*cached)->token;
    }
  }
  auto cache = co_await token_->write();
  // Another caller may have renewed it while this one waited.
  if (!renew && *cache &&
      std::chrono::steady_clock::now() + kDtTokenMargin < (*cache)->obtained + (*cache)->lifetime) {
    co_return (*cache)->token;
  }
  // Named: GCC 12 destroys a brace-initialised temporary in a co_await twice.
  AccessTokenRequest request{client_id_, client_secret_};
  std::string body = base::write_json(request);
  auto answer =
      co_await exchange("POST", "/v1.0/oauth2/accessToken", std::move(body), std::nullopt);
  if (!answer) {
    co_return std::unexpected(dt_error(
        Kind::ConnectionFailed, fmt::format("DingTalk token request failed: {}", answer.error())));
  }
  auto read = base::read_json<AccessTokenResponse>(answer->body);
  if (!read) {
    co_return std::unexpected(
        dt_error(Kind::ConnectionFailed,
                 fmt::format("DingTalk token parse failed: {}", read.error().message)));
  }
  // Invalid or disabled credentials are refused with HTTP 400 and the
  // reason; a rate limit never gets here.
  if (answer->status >= 400 && answer->status < 500 && (read->code || read->message)) {
    co_return std::unexpected(dt_error(
        Kind::InvalidConfig, fmt::format("DingTalk refused the app credentials: {} (code {})",
                                         read->message.value_or(""), read->code.value_or(""))));
  }
  if (read->errcode && *read->errcode != 0) {
    co_return std::unexpected(
        dt_error(Kind::ConnectionFailed, fmt::format("DingTalk token error (code={}): {}",
                                                     *read->errcode, read->errmsg.value_or(""))));
  }
  if (!read->accessToken) {
    co_return std::unexpected(
        dt_error(Kind::ConnectionFailed, "DingTalk token response missing token"));
  }
  *cache = TokenCache{*read->accessToken, std::chrono::steady_clock::now(),
                      std::chrono::seconds(read->expireIn.value_or(7200))};
  base::log::info(kDtApiLog, "DingTalk token refreshed");
  co_return *read->accessToken;
}

base::Task<ChannelResult<RobotInfoResponse>> DingtalkApi::get_bot_info() const {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  auto answer = co_await exchange("POST", "/v1.0/im/robot/info", "{}", std::move(*token));
  if (!answer) {
    co_return std::unexpected(dt_error(
        Kind::PlatformApi, fmt::format("DingTalk bot info request failed: {}", answer.error())));
  }
  auto read = base::read_json<RobotInfoResponse>(answer->body);
  if (!read) {
    co_return std::unexpected(
        dt_error(Kind::PlatformApi,
                 fmt::format("DingTalk bot info parse failed: {}", read.error().message)));
  }
  co_return std::move(*read);
}

base::Task<ChannelResult<RegisterStreamResponse>> DingtalkApi::register_stream() const {
  RegisterStreamRequest request;
  request.clientId = client_id_;
  request.clientSecret = client_secret_;
  request.subscriptions = {{"EVENT", "*"},
                           {"CALLBACK", std::string(kBotMessageTopic)},
                           {"CALLBACK", std::string(kCardCallbackTopic)}};
  request.ua = "qurocore";
  auto answer = co_await exchange("POST", "/v1.0/gateway/connections/open",
                                  base::write_json(request), std::nullopt);
  if (!answer) {
    co_return std::unexpected(
        dt_error(Kind::ConnectionFailed,
                 fmt::format("DingTalk stream registration failed: {}", answer.error())));
  }
  base::log::debug(kDtApiLog, "DingTalk stream registration response received",
                   {{"status", static_cast<std::int64_t>(answer->status)},
                    {"body_len", static_cast<std::int64_t>(answer->body.size())}});
  auto read = base::read_json<RegisterStreamResponse>(answer->body);
  if (!read) {
    // The body of a refusal explains it; a good one (with the ticket) reads.
    co_return std::unexpected(
        dt_error(Kind::ConnectionFailed,
                 fmt::format("DingTalk stream registration parse failed: {}, body: {}",
                             read.error().message, dt_head(answer->body, 200))));
  }
  co_return std::move(*read);
}

base::Task<ChannelResult<std::string>> DingtalkApi::send_authed(std::string method,
                                                                std::string path, std::string body,
                                                                std::string what) const {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  auto answer =
      co_await exchange(std::move(method), std::move(path), std::move(body), std::move(*token));
  if (!answer) {
    // Nothing came back (or only the rate limit's refusals): a later try
    // may pass.
    auto error = dt_error(Kind::SendFailed, fmt::format("{} failed: {}", what, answer.error()));
    error.set_transient();
    co_return std::unexpected(std::move(error));
  }
  if (answer->status < 200 || answer->status > 299) {
    // A refusal's body would read as a success of most answers, whose
    // members are all optional; a 5xx is the platform failing in passing.
    auto error = dt_error(Kind::SendFailed, fmt::format("{} failed: HTTP {}: {}", what,
                                                        answer->status,
                                                        dt_head(answer->body, 200)));
    if (answer->status >= 500) error.set_transient();
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(answer->body);
}

template <class T>
ChannelResult<T> DingtalkApi::read_answer(const std::string& body, std::string_view what) {
  auto read = base::read_json<T>(body);
  if (!read) {
    return std::unexpected(
        dt_error(Kind::SendFailed, fmt::format("{} parse failed: {}", what, read.error().message)));
  }
  return std::move(*read);
}

base::Task<ChannelResult<std::string>> DingtalkApi::send_robot_message(std::string chat_id,
                                                                       std::string text) const {
  const DtChat chat = dt_chat_of(chat_id);
  SendRobotMessageRequest request;
  request.msgKey = "sampleMarkdown";
  base::Json param = base::Json::object();
  param["text"] = std::move(text);
  param["title"] = "Message";
  request.msgParam = param.dump();
  request.robotCode = client_id_;
  if (chat.group) {
    request.openConversationId = chat.id;
  } else {
    request.userIds = std::vector<std::string>{chat.id};
  }
  auto body = co_await send_authed(
      "POST", chat.group ? "/v1.0/robot/groupMessages/send" : "/v1.0/robot/oToMessages/batchSend",
      base::write_json(request), "DingTalk robot message send");
  if (!body) co_return std::unexpected(body.error());
  auto read = read_answer<SendRobotMessageResponse>(*body, "DingTalk robot message");
  if (!read) co_return std::unexpected(read.error());
  if (read->processQueryKey) co_return *read->processQueryKey;
  co_return fmt::format("dt_msg_{}", dt_now_seconds());
}

base::Task<ChannelResult<std::string>> DingtalkApi::send_ai_card(
    std::string chat_id, std::optional<std::string> finished_text) const {
  const DtChat chat = dt_chat_of(chat_id);
  const std::string out_track_id =
      fmt::format("quro_{}_{}", dt_now_millis(), g_dt_out_track_counter.fetch_add(1));
  CreateCardInstanceRequest create;
  create.cardTemplateId = std::string(kDtCardTemplate);
  create.outTrackId = out_track_id;
  create.callbackType = "STREAM";
  create.cardData.cardParamMap =
      finished_text ? dt_card_params("3", std::move(*finished_text)) : base::Json::object();
  create.imGroupOpenSpaceModel = SpaceModel{true};
  create.imRobotOpenSpaceModel = SpaceModel{true};
  auto created = co_await send_authed("POST", "/v1.0/card/instances", base::write_json(create),
                                      "DingTalk create card");
  if (!created) co_return std::unexpected(created.error());
  auto answer = read_answer<CardSuccessResponse>(*created, "DingTalk create card");
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->success != std::optional<bool>(true)) {
    co_return std::unexpected(
        dt_error(Kind::SendFailed, "DingTalk create card returned success=false"));
  }
  DeliverCardRequest deliver;
  deliver.outTrackId = out_track_id;
  if (chat.group) {
    deliver.openSpaceId = "dtv1.card//IM_GROUP." + chat.id;
    deliver.imGroupOpenDeliverModel = ImGroupDeliverModel{client_id_};
  } else {
    deliver.openSpaceId = "dtv1.card//IM_ROBOT." + chat.id;
    deliver.imRobotOpenDeliverModel = ImRobotDeliverModel{"IM_ROBOT"};
  }
  auto delivered = co_await send_authed("POST", "/v1.0/card/instances/deliver",
                                        base::write_json(deliver), "DingTalk deliver card");
  if (!delivered) co_return std::unexpected(delivered.error());
  auto deliver_answer = read_answer<CardSuccessResponse>(*delivered, "DingTalk deliver card");
  if (!deliver_answer) co_return std::unexpected(deliver_answer.error());
  if (deliver_answer->success != std::optional<bool>(true)) {
    base::log::warn(kDtApiLog, "DingTalk deliver card returned success=false");
  }
  if (finished_text) {
    base::log::debug(kDtApiLog, "DingTalk AI Card delivered", {{"card_id", out_track_id}});
    co_return out_track_id;
  }
  UpdateCardRequest update;
  update.outTrackId = out_track_id;
  update.cardData.cardParamMap = dt_card_params("2", "");
  auto updated = co_await send_authed("PUT", "/v1.0/card/instances", base::write_json(update),
                                      "DingTalk update card");
  if (!updated) co_return std::unexpected(updated.error());
  if (auto read = read_answer<CardSuccessResponse>(*updated, "DingTalk update card"); !read) {
    co_return std::unexpected(read.error());
  }
  base::log::debug(kDtApiLog, "DingTalk AI Card delivered", {{"card_id", out_track_id}});
  co_return out_track_id;
}

base::Task<ChannelResult<void>> DingtalkApi::write_ai_card(
    std::string out_track_id, std::string text,
    std::optional<api_types::ButtonRows> buttons) const {
  const bool final = buttons.has_value();
  StreamingWriteRequest write;
  write.outTrackId = out_track_id;
  write.key = "msgContent";
  write.content = text;
  write.isFinalize = final;
  write.guid = fmt::format("{}_{}", dt_now_millis(), g_dt_guid_counter.fetch_add(1));
  auto written = co_await send_authed("PUT", "/v1.0/card/streaming", base::write_json(write),
                                      "DingTalk streaming write");
  if (!written) co_return std::unexpected(written.error());
  if (auto read = read_answer<CardSuccessResponse>(*written, "DingTalk streaming write"); !read) {
    co_return std::unexpected(read.error());
  }
  if (!final) co_return ChannelResult<void>{};
  base::Json params = dt_card_params("3", std::move(text));
  base::Json actions = base::Json::array();
  for (const auto& row : *buttons) {
    for (const auto& button : row) {
      actions.push_back({{"action", format_dingtalk_callback(button.action, button.params)},
                         {"label", button.label}});
    }
  }
  if (!actions.empty()) params["actions"] = std::move(actions);
  UpdateCardRequest update;
  update.outTrackId = std::move(out_track_id);
  update.cardData.cardParamMap = std::move(params);
  auto updated = co_await send_authed("PUT", "/v1.0/card/instances", base::write_json(update),
                                      "DingTalk update card");
  if (!updated) co_return std::unexpected(updated.error());
  if (auto read = read_answer<CardSuccessResponse>(*updated, "DingTalk update card"); !read) {
    co_return std::unexpected(read.error());
  }
  co_return ChannelResult<void>{};
}

StreamAck build_ack(std::string message_id) {
  StreamAck ack;
  ack.headers.messageId = std::move(message_id);
  ack.data = R"({"response":"SUCCESS"})";
  return ack;
}

std::string format_dingtalk_callback(
    std::string_view action, const std::optional<std::map<std::string, std::string>>& params) {
  std::string_view category = "system";
  const std::string_view head = action.substr(0, action.find('.'));
  if (action == "system.confirm" || head == "chat" || head == "action") {
    category = "chat";
  } else if (head == "pairing") {
    category = "platform";
  }
  std::string out = fmt::format("{}:{}", category, action);
  if (params && !params->empty()) {
    out += ':';
    bool first = true;
    for (const auto& [key, value] : *params) {
      if (!first) out += ',';
      first = false;
      out += key;
      out += '=';
      out += value;
    }
  }
  return out;
}

std::optional<ParsedCallback> parse_dingtalk_callback(std::string_view data) {
  const auto first = data.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  ParsedCallback out;
  out.category = std::string(data.substr(0, first));
  if (out.category != "chat" && out.category != "system" && out.category != "platform") {
    return std::nullopt;
  }
  const std::string_view rest = data.substr(first + 1);
  const auto second = rest.find(':');
  out.action = std::string(rest.substr(0, second));
  if (second == std::string_view::npos) return out;
  std::map<std::string, std::string> params;
  std::string_view pairs = rest.substr(second + 1);
  while (true) {
    const auto comma = pairs.find(',');
    const std::string_view piece = pairs.substr(0, comma);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      params.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    pairs.remove_prefix(comma + 1);
  }
  if (!params.empty()) out.params = std::move(params);
  return out;
}

api_types::UnifiedMessageContent extract_message_content(std::string_view msgtype,
                                                         const BotMessageCallback& message,
                                                         std::vector<std::string>* not_passed,
                                                         bool* from_voice) {
  using api_types::MessageContentType;
  api_types::UnifiedMessageContent out;
  if (msgtype == "text") {
    out.text = message.text ? message.text->content.value_or("") : "";
    out.content_type = !out.text.empty() && out.text.starts_with('/') ? MessageContentType::Command
                                                                      : MessageContentType::Text;
  } else if (msgtype == "richText") {
    // The text parts in order; a picture among them is named, not passed.
    std::string text;
    bool picture = false;
    const auto* parts = dt_member(message.content, "richText");
    if (parts != nullptr && parts->is_array()) {
      for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        const auto words = part.find("text");
        if (words != part.end() && words->is_string()) {
          text += words->get<std::string>();
        } else if (part.contains("downloadCode") || part.contains("pictureDownloadCode")) {
          picture = true;
        }
      }
    }
    out.text = std::move(text);
    if (picture && not_passed != nullptr) not_passed->push_back("a picture");
  } else if (msgtype == "audio") {
    out.content_type = MessageContentType::Audio;
    const auto* recognition = dt_member(message.content, "recognition");
    if (recognition != nullptr && recognition->is_string() &&
        !base::trim_unicode(recognition->get<std::string>()).empty()) {
      out.text = recognition->get<std::string>();
      if (from_voice != nullptr) *from_voice = true;
    } else if (not_passed != nullptr) {
      not_passed->push_back("a voice note");
    }
  } else if (not_passed != nullptr) {
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"picture", "a picture"}, {"video", "a video"},         {"file", "a file"},
        {"markdown", "a card"},   {"interactiveCard", "a card"}, {"chatRecord", "a chat record"},
    };
    std::string words = "a message of a kind the bot cannot read";
    for (const auto& [kind, name] : kKinds) {
      if (kind == msgtype) words = name;
    }
    not_passed->push_back(std::move(words));
  }
  if (msgtype == "picture") out.content_type = MessageContentType::Photo;
  if (msgtype == "video") out.content_type = MessageContentType::Video;
  if (msgtype == "file") out.content_type = MessageContentType::Document;
  return out;
}

std::string truncate_dingtalk_text(std::string_view text) {
  std::size_t chars = 0;
  std::size_t cut = 0;  // byte offset after the 3997th character
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    ++chars;
    if (chars == kDingtalkTextLimit - 2) cut = i;
  }
  if (chars <= kDingtalkTextLimit) return std::string(text);
  // A character a reader sees as one (an emoji sequence, a flag) is kept
  // whole or left out whole.
  return std::string(text.substr(0, base::grapheme_floor(text, cut))) + "...";
}

base::Task<std::optional<std::string>> handle_stream_frame(std::string frame,
                                                           PluginCallbacks& callbacks,
                                                           plugins::RecentMessageIds& seen) {
  auto read = base::read_json<StreamFrame>(frame);
  if (!read) {
    base::log::warn(kDtPluginLog, "Failed to parse DingTalk stream frame",
                    {{"error", read.error().message}});
    co_return std::nullopt;
  }
  const StreamHeaders headers = read->headers.value_or(StreamHeaders{});
  std::string message_id = headers.messageId.value_or("");
  const std::string topic = headers.topic.value_or("");
  if (read->type == "EVENT") co_return base::write_json(build_ack(std::move(message_id)));
  if (read->type == "SYSTEM") {
    if (topic == "ping") {
      base::log::debug(kDtPluginLog, "DingTalk system ping received, sending pong");
      co_return dt_ack_text(std::move(message_id), read->data.value_or("{}"));
    }
    if (read->data) {
      if (auto event = base::read_json<SystemEvent>(*read->data)) {
        base::log::debug(kDtPluginLog, "DingTalk system event",
                         {{"code", event->code.value_or(0)},
                          {"message", event->message.value_or("")},
                          {"topic", topic}});
      }
    }
    co_return std::nullopt;
  }
  if (read->type == "CALLBACK") {
    // Acknowledged only once the event is with the core: a full queue
    // holds the acknowledgement back.
    if (topic == kBotMessageTopic) {
      co_await dt_handle_bot_message(read->data.value_or(""), callbacks, seen);
    } else if (topic == kCardCallbackTopic) {
      co_await dt_handle_card_action(read->data.value_or(""), callbacks);
    } else {
      base::log::debug(kDtPluginLog, "DingTalk unhandled callback topic", {{"topic", topic}});
    }
    co_return base::write_json(build_ack(std::move(message_id)));
  }
  base::log::debug(kDtPluginLog, "DingTalk unhandled stream frame type",
                   {{"frame_type", read->type}});
  co_return std::nullopt;
}

}  // namespace quroui::channel::dingtalk
