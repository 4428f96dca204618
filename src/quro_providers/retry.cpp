#include "quro_providers/retry.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http.h"
#include "base/logging.h"
#include "base/utf8.h"

namespace quro::providers {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRetryTarget = "quro_providers::retry";
// Re-sends after a body broke off, and connect retries of a first request.
constexpr std::uint32_t kRetryMaxMidStream = 2;
constexpr std::uint32_t kRetryMaxConnect = 2;
constexpr std::chrono::milliseconds kRetryMaxBackoff = 15s;
constexpr std::chrono::milliseconds kRetryMaxConnectDelay = 2s;
constexpr std::uint64_t kRetryRateLimitWaitMs = 5000;

bool retry_is_success(int status) { return status >= 200 && status <= 299; }

// POSTs `body` as JSON text with `headers` (a JSON content type unless the
// caller chose one).
base::Task<std::expected<base::http::Response, base::http::ClientError>> retry_post_json(
    base::http::Client client, std::string url, Headers headers, base::Json body) {
  const bool has_type = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return base::http::iequals(h.first, "content-type");
  });
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (!has_type) request.headers.emplace_back("content-type", "application/json");
  request.body = base::dump_compact(body);
  auto response = co_await client.send(std::move(request));
  co_return response;
}

}  // namespace

base::http::Client make_provider_client(const HttpLimits& limits) {
  base::http::ClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.idle_timeout = limits.idle_timeout;
  options.request_timeout = std::chrono::milliseconds{0};
  options.ca_file = limits.ca_file;
  return base::http::Client(std::move(options));
}

base::Task<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

base::Task<std::string> read_error_body(base::http::Response response) {
  auto text = co_await response.text();
  if (!text) co_return std::string();
  co_return base::utf8_lossy(*text);
}

ProviderError refusal_error(int status, std::string message) {
  if (status == 400 || status == 413) {
    const std::string lower = base::utf8_to_lower(message);
    for (std::string_view marker : {"prompt is too long", "context_length_exceeded",
                                    "maximum context length", "input is too long"}) {
      if (lower.find(marker) != std::string::npos)
        return ProviderError::prompt_too_long(std::move(message));
    }
  }
  return ProviderError::api(static_cast<std::uint16_t>(status), std::move(message));
}

base::Task<std::expected<base::http::Response, ProviderError>> post_for_stream(
    base::http::Client client, PreparedRequest request) {
  auto sent = co_await retry_post_json(std::move(client), std::move(request.url),
                                       std::move(request.headers), std::move(request.body));
  if (!sent) co_return std::unexpected(ProviderError::http(std::move(sent.error())));
  const int status = sent->status();
  if (retry_is_success(status)) co_return std::move(*sent);
  // The wait is fixed: whatever the answer says about retrying is not used.
  if (status == 429) co_return std::unexpected(ProviderError::rate_limited(kRetryRateLimitWaitMs));
  std::string text = co_await read_error_body(std::move(*sent));
  co_return std::unexpected(refusal_error(status, std::move(text)));
}

base::Task<std::expected<base::http::Response, ProviderError>> send_and_check(
    base::http::Client client, std::string url, Headers headers, base::Json body) {
  auto sent = co_await retry_post_json(std::move(client), std::move(url), std::move(headers),
                                       std::move(body));
  if (!sent) co_return std::unexpected(ProviderError::connection(sent.error().message));
  const int status = sent->status();
  if (retry_is_success(status)) co_return std::move(*sent);
  std::string text = co_await read_error_body(std::move(*sent));
  co_return std::unexpected(refusal_error(status, std::move(text)));
}

base::Task<std::chrono::milliseconds> backoff_sleep(std::chrono::milliseconds delay,
                                                    std::uint32_t attempt, Sleeper sleep) {
  base::log::warn(kRetryTarget, "retrying stream after mid-stream disconnect",
                  {{"attempt", attempt}, {"max", kRetryMaxMidStream}});
  co_await sleep(delay);
  co_return std::min(delay * 2, kRetryMaxBackoff);
}

base::Task<std::expected<base::http::Response, ProviderError>> with_initial_connect_retry(
    ConnectOperation operation, Sleeper sleep) {
  std::chrono::milliseconds delay = 300ms;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto result = co_await operation();
    if (result) co_return result;
    const ProviderError& error = result.error();
    const bool connect_failure =
        error.kind() == ProviderError::Kind::Connection || error.is_connect_failure();
    if (!connect_failure || attempt >= kRetryMaxConnect) co_return result;
    base::log::warn(
        kRetryTarget, "retrying initial provider request after connect failure",
        {{"attempt", attempt + 1}, {"max_retries", kRetryMaxConnect}, {"error", error.display()}});
    co_await sleep(delay);
    delay = std::min(delay * 2, kRetryMaxConnectDelay);
  }
}

base::Task<void> read_with_mid_stream_retry(base::http::Client client, PreparedRequest request,
                                            base::http::Response first, EventSender events,
                                            BodyProcessor process, Sleeper sleep) {
  std::optional<ProviderError> last_error;
  StreamOutcome outcome = co_await process(first, events);
  // The first answer is done with; its transfer ends here.
  first = base::http::Response();
  bool resend = false;
  if (outcome.kind != StreamOutcome::Kind::Completed) {
    last_error = std::move(outcome.error);
    resend = outcome.kind == StreamOutcome::Kind::Retryable && last_error &&
             (last_error->kind() == ProviderError::Kind::RateLimited ||
              last_error->kind() == ProviderError::Kind::Connection);
  }

  if (resend) {
    std::chrono::milliseconds delay = 1s;
    for (std::uint32_t attempt = 1; attempt <= kRetryMaxMidStream; ++attempt) {
      delay = co_await backoff_sleep(delay, attempt, sleep);
      auto sent = co_await send_and_check(client, request.url, request.headers, request.body);
      if (!sent) {
        // Only the last attempt's failure is reported.
        if (attempt == kRetryMaxMidStream) last_error = std::move(sent.error());
        continue;
      }
      base::http::Response response = std::move(*sent);
      StreamOutcome again = co_await process(response, events);
      if (again.kind == StreamOutcome::Kind::Completed) {
        last_error.reset();
        break;
      }
      if (again.kind == StreamOutcome::Kind::Fatal || attempt == kRetryMaxMidStream) {
        last_error = std::move(again.error);
        break;
      }
    }
  }

  if (last_error) {
    // A receiver that has gone away needs no error.
    LlmEvent event = types::llm_event::Error{last_error->display()};
    auto sent = co_await events.send(std::move(event));
    (void)sent;
  }
  // Returning drops the sender, which closes the channel.
}

base::Task<void> start_detached(base::Task<void> task) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace quro::providers
