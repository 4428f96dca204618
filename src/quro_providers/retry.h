// Sending a provider request, and sending it again after a network failure:
// the first request of a stream call, the connect retry of the
// OpenAI-compatible provider, and the reader task that re-sends a request
// whose body broke off before any content reached the consumer.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "quro_providers/provider.h"

namespace quro::providers {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The network limits every provider client gets. A stream has no overall
// time limit; a connection that cannot be made within `connect_timeout`, or
// that goes `idle_timeout` without a byte of head or body, fails (and so
// takes the retry rules). Tests shorten them.
// The limits are the client's own: a body reader just calls next_text /
// next_chunk and sees a quiet connection as a read error.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  // Extra trust anchors (a PEM file) besides the system's, for test servers.
  std::optional<std::string> ca_file;
};

// A client with those limits and no request time limit.
base::http::Client make_provider_client(const HttpLimits& limits = {});

// One request as sent, kept by the reader task for re-sends.
struct PreparedRequest {
  std::string url;
  Headers headers;
  base::Json body;
};

// The whole body of an error answer as text (invalid UTF-8 becomes U+FFFD;
// an unreadable body counts as empty).
base::Task<std::string> read_error_body(base::http::Response response);

// The error of a refused request (not 429): PromptTooLong when a 400 or 413
// answer says that the input exceeds the model's context window (the
// services word it "prompt is too long", "context_length_exceeded",
// "maximum context length" or "input is too long"), so that compaction can
// retry on a shorter history; otherwise Api with `message`.
ProviderError refusal_error(int status, std::string message);

// The first request of a `stream` call: POST the body as JSON. A send
// failure is Http; 2xx gives the response unread; 429 gives RateLimited
// (5000 ms) whatever it carries; any other status is `refusal_error` with
// the body text.
base::Task<std::expected<base::http::Response, ProviderError>> post_for_stream(
    base::http::Client client, PreparedRequest request);

// Sends once: a send failure is Connection with the client's text; 2xx the
// response unread; every other status (429 too) Api with the body text.
base::Task<std::expected<base::http::Response, ProviderError>> send_and_check(
    base::http::Client client, std::string url, Headers headers, base::Json body);

// How the retries wait; the default waits on the executor's timer. Tests
// pass one that records the waits instead.
using Sleeper = std::function<base::Task<void>(std::chrono::milliseconds)>;
base::Task<void> timer_sleep(std::chrono::milliseconds delay);

// Logs the re-send warning, waits `delay`, gives the next delay (doubled, at
// most 15 s).
base::Task<std::chrono::milliseconds> backoff_sleep(std::chrono::milliseconds delay,
                                                    std::uint32_t attempt,
                                                    Sleeper sleep = timer_sleep);

// Runs `operation` up to three times while it fails to connect (Connection,
// or Http whose client error is a connect failure), waiting 300 ms, then
// 600 ms; gives the first success or the last error. Any other error is
// given back at once.
using ConnectOperation =
    std::function<base::Task<std::expected<base::http::Response, ProviderError>>()>;
base::Task<std::expected<base::http::Response, ProviderError>> with_initial_connect_retry(
    ConnectOperation operation, Sleeper sleep = timer_sleep);

// Reads one response body into events on `events`.
using BodyProcessor =
    std::function<base::Task<StreamOutcome>(base::http::Response& response, EventSender& events)>;

// The reader task: processes `first`; when it breaks before any content,
// sends `request` again up to twice (1 s and 2 s apart, through
// send_and_check) and processes each new answer with a fresh parser; an
// error left at the end goes out as one Error event; then the channel closes.
base::Task<void> read_with_mid_stream_retry(base::http::Client client, PreparedRequest request,
                                            base::http::Response first, EventSender events,
                                            BodyProcessor process, Sleeper sleep = timer_sleep);

// Starts `task` detached on the awaiting coroutine's executor and returns at
// once; nobody waits for the task or cancels it.
base::Task<void> start_detached(base::Task<void> task);

}  // namespace quro::providers
