#include "quroui_channel/plugins/lark/api.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "base/logging.h"
#include "base/record.h"

namespace quroui::channel::lark {
namespace {

constexpr std::string_view kLarkApiLog = "quroui_channel::plugins::lark::api";
using Kind = ChannelError::Kind;

ChannelError lark_error(Kind kind, std::string text) {
  return ChannelError::make(kind, std::move(text));
}

// A send or update that may be taken later: nothing came back, the
// platform failed in passing (a 5xx), or the answer is not its own (a
// proxy's page).
ChannelError lark_transient(std::string text) {
  auto error = lark_error(Kind::SendFailed, std::move(text));
  error.set_transient();
  return error;
}

}  // namespace

// "{what} request failed: {}" when nothing came back, "{what} {read_step}
// failed: {}" when the answer could not be read.
std::string LarkApi::failure_text(std::string_view what, const Failure& failure,
                                  std::string_view read_step) {
  return fmt::format("{} {} failed: {}", what, failure.sent ? read_step : "request", failure.text);
}

const std::string& lark_host_setting() {
  static const std::string host = [] {
    const char* env = std::getenv(kLarkHostEnv);
    std::string value = env != nullptr && *env != '\0' ? env : std::string(kLarkDefaultHost);
    while (value.ends_with('/')) value.pop_back();
    return value;
  }();
  return host;
}

std::string_view lark_receive_id_type(std::string_view receive_id) {
  return receive_id.starts_with("ou_") ? "open_id" : "chat_id";
}

bool lark_rate_limited(int status, std::string_view body) {
  if (status == 429) return true;
  // Only an answer that names the code is parsed again.
  if (body.find("99991400") == std::string_view::npos) return false;
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->value.is_object()) return false;
  const auto code = parsed->value.find("code");
  return code != parsed->value.end() && code->is_number_integer() &&
         code->get<std::int64_t>() == kLarkRateLimitCode;
}

LarkApi::LarkApi(base::http::Client client, std::string host, std::string app_id,
                 std::string app_secret, plugins::RateLimitPolicy rate_limits)
    : client_(std::move(client)),
      host_(std::move(host)),
      rest_base_(host_ + "/open-apis"),
      app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      rate_limits_(rate_limits) {}

base::Task<std::expected<LarkApi::Answer, LarkApi::Failure>> LarkApi::exchange(
    base::http::ClientRequest request) const {
  for (std::uint32_t refusals = 1;; ++refusals) {
    auto answer = co_await exchange_once(request);
    if (!answer || !lark_rate_limited(answer->status, answer->body) ||
        refusals >= rate_limits_.max_attempts) {
      co_return answer;
    }
    const auto wait = plugins::rate_limit_wait(answer->reset, refusals, rate_limits_);
    const std::string_view url(request.url);
    base::log::warn(kLarkApiLog, "Lark rate limited, retrying",
                    {{"path", std::string(url.substr(0, url.find('?')).substr(host_.size()))},
                     {"attempt", static_cast<std::int64_t>(refusals)},
                     {"wait_ms", static_cast<std::int64_t>(wait.count())}});
    co_await plugins::rate_limit_sleep(wait);
  }
}

base::Task<std::expected<LarkApi::Answer, LarkApi::Failure>> LarkApi::exchange_once(
    base::http::ClientRequest request) const {
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return std::unexpected(Failure{false, response.error().message});
  Answer answer{
      response->status(), {}, plugins::seconds_header(response->header("x-ogw-ratelimit-reset"))};
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(Failure{true, chunk.error().message});
    if (!*chunk) break;
    answer.body += **chunk;
    if (answer.body.size() > kLarkMaxAnswerBytes) {
      co_return std::unexpected(
          Failure{true, fmt::format("answer larger than {} bytes", kLarkMaxAnswerBytes)});
    }
  }
  co_return answer;
}

base::Task<ChannelResult<std::string>> LarkApi::get_token() const {
  {
    auto cache = co_await token_cache_.read();
    if (*cache) {
      const auto age = std::chrono::steady_clock::now() - (*cache)->fetched_at;
      if (age + kLarkTokenMargin < (*cache)->expires_in) co_return (*cache)->token;
    }
  }
  co_return co_await refresh_token();
}

base::Task<ChannelResult<std::string>> LarkApi::refresh_token() const {
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = rest_base_ + "/auth/v3/tenant_access_token/internal";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = base::write_json(LarkTokenRequest{app_id_, app_secret_});
  auto answer = co_await exchange(std::move(request));
  if (!answer) {
    co_return std::unexpected(
        lark_error(Kind::ConnectionFailed, failure_text("Lark token", answer.error(), "parse")));
  }
  auto read = base::read_json<LarkTokenResponse>(answer->body);
  if (!read) {
    co_return std::unexpected(lark_error(
        Kind::ConnectionFailed, fmt::format("Lark token parse failed: {}", read.error().message)));
  }
  if (read->code != 0) {
    // The endpoint reads nothing but the app's id and secret: a refusal
    // that is neither a server's failure nor the rate limit is theirs.
    if (answer->status < 500 && read->code != kLarkRateLimitCode) {
      co_return std::unexpected(lark_error(
          Kind::InvalidConfig,
          fmt::format("Lark refused the app credentials: {} (code {})", read->msg, read->code)));
    }
    co_return std::unexpected(
        lark_error(Kind::ConnectionFailed,
                   fmt::format("Lark token error (code={}): {}", read->code, read->msg)));
  }
  if (!read->tenant_access_token) {
    co_return std::unexpected(
        lark_error(Kind::ConnectionFailed, "Lark token response missing token"));
  }
  const auto lifetime = std::chrono::seconds(read->expire.value_or(7200));
  base::log::debug(kLarkApiLog, "Lark token refreshed",
                   {{"expires_in_secs", static_cast<std::int64_t>(lifetime.count())}});
  {
    auto cache = co_await token_cache_.write();
    *cache = LarkTokenCache{*read->tenant_access_token, std::chrono::steady_clock::now(), lifetime};
  }
  co_return std::move(*read->tenant_access_token);
}

base::Task<ChannelResult<base::http::ClientRequest>> LarkApi::authorized(std::string method,
                                                                         std::string url) const {
  auto token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  base::http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  co_return request;
}

base::Task<ChannelResult<LarkBotInfoData>> LarkApi::get_bot_info() const {
  auto request = co_await authorized("GET", rest_base_ + "/bot/v3/info");
  if (!request) co_return std::unexpected(request.error());
  auto answer = co_await exchange(std::move(*request));
  if (!answer) {
    co_return std::unexpected(
        lark_error(Kind::PlatformApi, failure_text("Lark bot info", answer.error(), "parse")));
  }
  auto read = base::read_json<LarkBotInfoResponse>(answer->body);
  if (!read) {
    co_return std::unexpected(lark_error(
        Kind::PlatformApi, fmt::format("Lark bot info parse failed: {}", read.error().message)));
  }
  if (read->code != 0) {
    co_return std::unexpected(
        lark_error(Kind::ConnectionFailed,
                   fmt::format("Lark bot info error (code={}): {}", read->code, read->msg)));
  }
  if (!read->bot)
    co_return std::unexpected(lark_error(Kind::PlatformApi, "Lark bot info returned no data"));
  co_return std::move(*read->bot);
}

ChannelResult<std::string> LarkApi::sent_message_id(std::string_view what,
                                                    std::expected<Answer, Failure> answer) {
  if (!answer) {
    return std::unexpected(lark_transient(failure_text(what, answer.error(), "parse")));
  }
  if (answer->status >= 500) {
    return std::unexpected(lark_transient(fmt::format("{} failed: HTTP {}", what, answer->status)));
  }
  auto read = base::read_json<LarkSendMessageResponse>(answer->body);
  if (!read) {
    return std::unexpected(
        lark_transient(fmt::format("{} parse failed: {}", what, read.error().message)));
  }
  if (read->code != 0) {
    return std::unexpected(lark_error(
        Kind::SendFailed, fmt::format("{} error (code={}): {}", what, read->code, read->msg)));
  }
  if (!read->data) {
    return std::unexpected(lark_error(Kind::SendFailed, fmt::format("{} returned no data", what)));
  }
  return std::move(read->data->message_id);
}

base::Task<ChannelResult<std::string>> LarkApi::send_card(std::string receive_id,
                                                          std::string card) const {
  auto request =
      co_await authorized("POST", fmt::format("{}/im/v1/messages?receive_id_type={}", rest_base_,
                                              lark_receive_id_type(receive_id)));
  if (!request) co_return std::unexpected(request.error());
  base::log::debug(kLarkApiLog, "Sending Lark card message", {{"chat_id", receive_id}});
  request->headers.emplace_back("Content-Type", "application/json");
  request->body = base::write_json(LarkSendCardRequest{receive_id, "interactive", std::move(card)});
  co_return sent_message_id("Lark send card", co_await exchange(std::move(*request)));
}

base::Task<ChannelResult<std::string>> LarkApi::reply_card(std::string message_id,
                                                           std::string card) const {
  auto request = co_await authorized(
      "POST", fmt::format("{}/im/v1/messages/{}/reply", rest_base_, message_id));
  if (!request) co_return std::unexpected(request.error());
  base::log::debug(kLarkApiLog, "Sending Lark card in thread", {{"message_id", message_id}});
  request->headers.emplace_back("Content-Type", "application/json");
  request->body = base::write_json(LarkReplyCardRequest{"interactive", std::move(card), true});
  co_return sent_message_id("Lark reply card", co_await exchange(std::move(*request)));
}

base::Task<ChannelResult<void>> LarkApi::update_card(std::string message_id,
                                                     std::string card) const {
  auto request =
      co_await authorized("PATCH", fmt::format("{}/im/v1/messages/{}", rest_base_, message_id));
  if (!request) co_return std::unexpected(request.error());
  base::log::debug(kLarkApiLog, "Updating Lark card message", {{"message_id", message_id}});
  request->headers.emplace_back("Content-Type", "application/json");
  request->body = base::write_json(LarkUpdateCardRequest{std::move(card)});
  auto answer = co_await exchange(std::move(*request));
  if (!answer) {
    co_return std::unexpected(lark_transient(failure_text("Lark update card", answer.error(), "parse")));
  }
  if (answer->status >= 500) {
    co_return std::unexpected(
        lark_transient(fmt::format("Lark update card failed: HTTP {}", answer->status)));
  }
  auto read = base::read_json<LarkGenericResponse>(answer->body);
  if (!read) {
    co_return std::unexpected(
        lark_transient(fmt::format("Lark update card parse failed: {}", read.error().message)));
  }
  if (read->code != 0) {
    base::log::warn(kLarkApiLog, "Lark update card error",
                    {{"code", static_cast<std::int64_t>(read->code)}, {"msg", read->msg}});
    co_return std::unexpected(
        lark_error(Kind::SendFailed,
                   fmt::format("Lark update card error (code={}): {}", read->code, read->msg)));
  }
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<LarkWsEndpointData>> LarkApi::get_ws_endpoint() const {
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = host_ + "/callback/ws/endpoint";
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("locale", "zh");
  request.body = base::write_json(LarkWsEndpointRequest{app_id_, app_secret_});
  auto answer = co_await exchange(std::move(request));
  if (!answer) {
    co_return std::unexpected(lark_error(
        Kind::ConnectionFailed, failure_text("Lark WS endpoint", answer.error(), "read body")));
  }
  base::log::debug(kLarkApiLog, "Lark WS endpoint response received",
                   {{"status", static_cast<std::int64_t>(answer->status)},
                    {"body_len", static_cast<std::int64_t>(answer->body.size())}});
  auto read = base::read_json<LarkWsEndpointResponse>(answer->body);
  if (!read) {
    co_return std::unexpected(
        lark_error(Kind::ConnectionFailed,
                   fmt::format("Lark WS endpoint parse failed: {}", read.error().message)));
  }
  if (read->code != 0) {
    co_return std::unexpected(
        lark_error(Kind::ConnectionFailed,
                   fmt::format("Lark WS endpoint error (code={}): {}", read->code, read->msg)));
  }
  if (!read->data) {
    co_return std::unexpected(
        lark_error(Kind::ConnectionFailed, "Lark WS endpoint returned no URL"));
  }
  co_return std::move(*read->data);
}

}  // namespace quroui::channel::lark
