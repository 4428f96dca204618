#include "quro_mcp/sse.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>
#include <unordered_map>

#include "base/on_strand.h"
#include "base/http_client.h"
#include "quro_mcp/redirects.h"
#include "base/logging.h"
#include "base/oneshot.h"
#include "base/utf8.h"
#include "base/wakeup.h"

namespace quro::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSseLog = "quro_mcp::transport::sse";

using Cause = McpErrorCause::Kind;

constexpr std::string_view kSseForeignEndpoint =
    "SSE endpoint is not on the server's origin; requests are only sent to the server the URL "
    "names";

bool sse_is_success(int status) { return status >= 200 && status <= 299; }

McpError sse_client_failure(std::string what, const std::string& message) {
  return McpError::transport(what + message, {.kind = Cause::Connect, .detail = message});
}

McpError sse_read_failure(std::string what, const std::string& message) {
  return McpError::transport(what + message, {.kind = Cause::Read, .detail = message});
}

McpError sse_too_large() {
  return McpError::transport(fmt::format("SSE event longer than {} bytes", kMaxMessageBytes),
                             {.kind = Cause::TooLarge, .detail = "event too long"});
}

}  // namespace

// ---- Event framing ----

SseEvent parse_sse_event(std::string_view text) {
  SseEvent event;
  bool any_data = false;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event.type = std::string(base::trim_unicode(line.substr(6)));
    } else if (line.starts_with("data:")) {
      if (any_data) event.data.push_back('\n');
      event.data.append(base::trim_unicode(line.substr(5)));
      any_data = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return event;
}

std::optional<std::string> take_sse_event(std::string& buffer) {
  std::size_t pos = 0;
  while ((pos = buffer.find('\n', pos)) != std::string::npos) {
    std::size_t blank_end = 0;
    if (pos + 1 < buffer.size() && buffer[pos + 1] == '\n') {
      blank_end = pos + 2;
    } else if (pos + 2 < buffer.size() && buffer[pos + 1] == '\r' && buffer[pos + 2] == '\n') {
      blank_end = pos + 3;
    }
    if (blank_end != 0) {
      std::string event = buffer.substr(0, pos);
      buffer.erase(0, blank_end);
      return event;
    }
    ++pos;
  }
  return std::nullopt;
}

std::string extract_base_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

std::expected<std::string, std::string> resolve_sse_endpoint(std::string_view stream_url,
                                                             std::string_view endpoint) {
  std::string post_url = endpoint.starts_with("http")
                             ? std::string(endpoint)
                             : extract_base_url(stream_url) + std::string(endpoint);
  const auto stream_origin = base::http::url_origin(stream_url);
  const auto post_origin = base::http::url_origin(post_url);
  if (!stream_origin || !post_origin || *stream_origin != *post_origin) {
    return std::unexpected(std::string(kSseForeignEndpoint));
  }
  return post_url;
}

std::expected<std::string, std::string> resolve_sse_endpoint_reference(std::string_view stream_url,
                                                                       std::string_view endpoint) {
  auto base = boost::urls::parse_absolute_uri(stream_url);
  if (!base) return std::unexpected("Invalid base URL: " + base.error().message());
  auto reference = boost::urls::parse_uri_reference(endpoint);
  if (!reference) return std::unexpected("Invalid endpoint URL: " + reference.error().message());
  boost::urls::url resolved;
  if (auto done = boost::urls::resolve(*base, *reference, resolved); !done) {
    return std::unexpected("Invalid endpoint URL: " + done.error().message());
  }
  resolved.normalize_scheme();
  std::string post_url(resolved.buffer());
  const auto stream_origin = base::http::url_origin(stream_url);
  const auto post_origin = base::http::url_origin(post_url);
  if (!stream_origin || !post_origin || *stream_origin != *post_origin) {
    return std::unexpected(std::string(kSseForeignEndpoint));
  }
  return post_url;
}

McpError response_channel_closed() {
  return McpError::transport("Response channel closed unexpectedly", {.kind = Cause::EndOfOutput});
}

McpError http_status_error(std::string what, const base::http::Response& response) {
  const int status = response.status();
  const std::string shown = base::http::status_display(status);
  return McpError::transport(what + shown, {.kind = Cause::HttpStatus,
                                            .status = status,
                                            .www_authenticate = response.header("www-authenticate"),
                                            .detail = shown});
}

// ---- Shared state of a transport and its reader ----

struct SseTransport::Shared {
  struct Waiter {
    std::uint64_t serial = 0;  // tells a replaced entry from its successor
    base::OneshotSender<JsonRpcResponse> answer;
  };

  std::mutex mu;
  std::unordered_map<std::uint64_t, Waiter> pending;
  std::uint64_t next_serial = 0;
  bool ended = false;                               // the event stream is over: no answer can come
  McpError ended_with = response_channel_closed();  // under mu, set with `ended`
  base::Wakeup stop;                                // raised by close and by the transport's end
  std::optional<base::http::Client> client;

  // Removes the entry of `id` when it is still the one made under `serial`.
  void forget(std::uint64_t id, std::uint64_t serial) {
    base::OneshotSender<JsonRpcResponse> released;
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it != pending.end() && it->second.serial == serial) {
      released = std::move(it->second.answer);
      pending.erase(it);
    }
  }

  // Hands one message of the stream to the request waiting for it.
  void deliver(std::string_view data) {
    auto message = read_server_message(data);
    if (!message) return;  // not an answer: dropped
    if (!*message) {
      base::log::debug(kSseLog, "skipping a request or notification of the server");
      return;
    }
    JsonRpcResponse& answer = **message;
    if (!answer.id) return;
    base::OneshotSender<JsonRpcResponse> waiter;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*answer.id);
      if (it == pending.end()) return;
      waiter = std::move(it->second.answer);
      pending.erase(it);
    }
    (void)waiter.send(std::move(answer));  // a waiter that left is ignored
  }

  // The stream is over: every waiting request fails now, later ones at once,
  // with `why`.
  void end(McpError why) {
    std::unordered_map<std::uint64_t, Waiter> released;
    std::lock_guard lock(mu);
    if (!ended) ended_with = std::move(why);
    ended = true;
    released.swap(pending);
  }

  McpError why_ended() {
    std::lock_guard lock(mu);
    return ended_with;
  }
};

namespace {

using SseShared = SseTransport::Shared;

// Reads the event stream until it ends, breaks or the transport stops it.
base::Task<void> sse_read_events(std::shared_ptr<SseShared> shared, base::http::Response stream,
                                 std::string buffer) {
  using namespace asio::experimental::awaitable_operators;
  McpError why = response_channel_closed();
  for (;;) {
    while (auto text = take_sse_event(buffer)) {
      SseEvent event = parse_sse_event(*text);
      if (event.type.empty() || event.type == "message") shared->deliver(event.data);
    }
    if (buffer.size() > kMaxMessageBytes) {
      base::log::warn(kSseLog, "SSE event too long; stream closed");
      why = sse_too_large();
      break;
    }
    auto next = stream.next_text();
    auto stopped = shared->stop.wait();
    auto racing = base::first_of(std::move(next), std::move(stopped));
    auto first = co_await std::move(racing);
    if (first.index() == 1) break;
    auto& piece = std::get<0>(first);
    if (!piece) {
      base::log::warn(kSseLog, "SSE stream broke", {{"error", piece.error().message}});
      why = McpError::transport(response_channel_closed().text(),
                                {.kind = Cause::Read, .detail = piece.error().message});
      break;
    }
    if (!*piece) {
      base::log::info(kSseLog, "SSE stream ended by the server");
      break;
    }
    buffer += **piece;
  }
  shared->end(std::move(why));
}

// Runs `exchange` against the deadline; nullopt when the deadline came first.
template <class T>
base::Task<std::optional<T>> sse_before(asio::steady_timer& deadline, base::Task<T> exchange) {
  using namespace asio::experimental::awaitable_operators;
  auto expired = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto racing = base::first_of(std::move(exchange), std::move(expired));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(first)));
}

}  // namespace

// ---- Transport ----

SseTransport::SseTransport(std::string post_url, HeaderFields headers,
                           std::chrono::milliseconds timeout, std::shared_ptr<Shared> shared)
    : post_url_(std::move(post_url)),
      headers_(std::move(headers)),
      request_timeout_(timeout),
      shared_(std::move(shared)) {}

SseTransport::~SseTransport() { shared_->stop.notify(); }

base::Task<std::expected<std::shared_ptr<SseTransport>, McpError>> SseTransport::connect(
    std::string url, HeaderFields headers, std::chrono::milliseconds request_timeout) {
  return connect(std::move(url), std::move(headers),
                 SseOptions{.request_timeout = request_timeout});
}

base::Task<std::expected<std::shared_ptr<SseTransport>, McpError>> SseTransport::connect(
    std::string url, HeaderFields headers, SseOptions options) {
  const std::chrono::milliseconds request_timeout = options.request_timeout;
  auto client = base::http::Client::create({.follow_redirects = false});
  if (!client)
    co_return std::unexpected(sse_client_failure("SSE connection failed: ", client.error()));
  base::http::ClientRequest get{.url = url, .headers = headers};
  get.headers.emplace_back("Accept", "text/event-stream");
  auto answered = co_await send_following_redirects(*client, std::move(get));
  if (!answered) {
    co_return std::unexpected(
        sse_client_failure("SSE connection failed: ", answered.error().message));
  }
  // The endpoint is read against the URL that answered, as a browser's
  // event source reads it.
  url = std::move(answered->url);
  std::optional<base::http::Response> response(std::move(answered->response));
  if (!sse_is_success(response->status())) {
    co_return std::unexpected(http_status_error("SSE connection returned status: ", *response));
  }

  std::string buffer;
  std::optional<std::string> post_url;
  while (!post_url) {
    auto piece = co_await response->next_text();
    if (!piece)
      co_return std::unexpected(sse_read_failure("SSE read error: ", piece.error().message));
    if (!*piece) {
      co_return std::unexpected(
          McpError::transport("No endpoint event received from SSE", {.kind = Cause::EndOfOutput}));
    }
    buffer += **piece;
    while (auto text = take_sse_event(buffer)) {
      SseEvent event = parse_sse_event(*text);
      if (event.type != "endpoint") continue;
      auto resolved = options.endpoint_as_url_reference
                          ? resolve_sse_endpoint_reference(url, event.data)
                          : resolve_sse_endpoint(url, event.data);
      if (!resolved) {
        co_return std::unexpected(McpError::transport(
            resolved.error(), {.kind = Cause::Endpoint, .detail = resolved.error()}));
      }
      post_url = std::move(*resolved);
      break;
    }
    if (!post_url && buffer.size() > kMaxMessageBytes) co_return std::unexpected(sse_too_large());
  }
  base::log::debug(kSseLog, "SSE endpoint received",
                   {{"origin", base::http::url_origin(*post_url).value_or("")}});

  auto shared = std::make_shared<Shared>();
  shared->client = *client;
  asio::co_spawn(co_await asio::this_coro::executor,
                 sse_read_events(shared, std::move(*response), std::move(buffer)), asio::detached);
  co_return std::shared_ptr<SseTransport>(new SseTransport(std::move(*post_url), std::move(headers),
                                                           request_timeout, std::move(shared)));
}

base::Task<std::expected<JsonRpcResponse, McpError>> SseTransport::request(JsonRpcRequest request) {
  if (!request.id) co_return std::unexpected(McpError::transport("Request must have an id"));
  const std::uint64_t id = *request.id;
  auto [sender, receiver] = base::oneshot<JsonRpcResponse>();
  std::uint64_t serial = 0;
  {
    Shared::Waiter replaced;
    std::lock_guard lock(shared_->mu);
    if (shared_->ended) co_return std::unexpected(shared_->ended_with);
    serial = ++shared_->next_serial;
    auto& slot = shared_->pending[id];
    replaced = std::exchange(slot, Shared::Waiter{serial, std::move(sender)});
  }

  asio::steady_timer deadline(co_await asio::this_coro::executor, request_timeout_);
  base::http::ClientRequest post{
      .method = "POST", .url = post_url_, .headers = headers_, .body = write_request(request)};
  post.headers.emplace_back("Content-Type", "application/json");
  auto sending = send_following_redirects(*shared_->client, std::move(post));
  auto sent = co_await sse_before(deadline, std::move(sending));
  if (!sent) {
    shared_->forget(id, serial);
    co_return std::unexpected(request_timed_out(request_timeout_));
  }
  if (!*sent) {
    shared_->forget(id, serial);
    co_return std::unexpected(sse_client_failure("POST request failed: ", sent->error().message));
  }
  {
    // The POST answer's body says nothing; its connection is let go now.
    base::http::Response done = std::move((**sent).response);
    if (!sse_is_success(done.status())) {
      shared_->forget(id, serial);
      co_return std::unexpected(http_status_error("POST returned status: ", done));
    }
  }

  auto waiting = receiver.recv();
  auto answer = co_await sse_before(deadline, std::move(waiting));
  if (!answer) {
    shared_->forget(id, serial);
    co_return std::unexpected(request_timed_out(request_timeout_));
  }
  if (!*answer) co_return std::unexpected(shared_->why_ended());
  co_return answer_or_error(std::move(**answer));
}

base::Task<std::expected<void, McpError>> SseTransport::notify(JsonRpcRequest notification) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, request_timeout_);
  base::http::ClientRequest post{
      .method = "POST", .url = post_url_, .headers = headers_, .body = write_request(notification)};
  post.headers.emplace_back("Content-Type", "application/json");
  auto sending = send_following_redirects(*shared_->client, std::move(post));
  auto sent = co_await sse_before(deadline, std::move(sending));
  if (!sent) co_return std::unexpected(request_timed_out(request_timeout_));
  if (!*sent) {
    co_return std::unexpected(
        sse_client_failure("Notification POST failed: ", sent->error().message));
  }
  co_return std::expected<void, McpError>();
}

base::Task<std::expected<void, McpError>> SseTransport::close() {
  shared_->stop.notify();
  co_return std::expected<void, McpError>();
}

}  // namespace quro::mcp
