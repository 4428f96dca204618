#include "quro_mcp/streamable_http.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.h"
#include "base/utf8.h"
#include "quro_mcp/redirects.h"

namespace quro::mcp {

namespace {

constexpr std::string_view kStreamableLog = "quro_mcp::transport::streamable_http";

using HttpResult = std::expected<JsonRpcResponse, McpError>;
using Cause = McpErrorCause::Kind;

// Header text as HTTP allows it to be read as a string: tab and visible
// ASCII (with space) only.
bool streamable_is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

McpError streamable_client_error(std::string_view what, Cause cause,
                                 const base::http::ClientError& error,
                                 std::chrono::milliseconds timeout) {
  if (error.kind == base::http::ClientError::Kind::Timeout) return request_timed_out(timeout);
  return McpError::transport(std::string(what) + error.message,
                             {.kind = cause, .detail = error.message});
}

McpError streamable_too_large(std::string_view what) {
  return McpError::transport(fmt::format("{} longer than {} bytes", what, kMaxMessageBytes),
                             {.kind = Cause::TooLarge, .detail = std::string(what) + " too long"});
}

McpError streamable_unreadable(std::string_view reason, const std::string& raw) {
  return McpError::transport(fmt::format("Parse JSON response failed: {} — raw: {}", reason, raw),
                             {.kind = Cause::Unreadable, .detail = std::string(reason)});
}

// The whole body, refused once it passes kMaxMessageBytes.
base::Task<std::expected<std::string, McpError>> streamable_read_body(
    base::http::Response& response, std::chrono::milliseconds timeout) {
  std::string body;
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) {
      co_return std::unexpected(streamable_client_error("Read response body failed: ", Cause::Read,
                                                        piece.error(), timeout));
    }
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > kMaxMessageBytes) {
      co_return std::unexpected(streamable_too_large("Response body"));
    }
    body += **piece;
  }
}

// The answer in a JSON body.
base::Task<HttpResult> streamable_parse_json(base::http::Response response,
                                             std::chrono::milliseconds timeout) {
  auto body = co_await streamable_read_body(response, timeout);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::string raw = base::utf8_lossy(*body);
  auto message = read_server_message(raw);
  if (!message) co_return std::unexpected(streamable_unreadable(message.error(), raw));
  if (!*message) {
    co_return std::unexpected(
        streamable_unreadable("a request or notification of the server is not an answer", raw));
  }
  co_return answer_or_error(std::move(**message));
}

// The answer in an event-stream body: the first event whose data reads as
// an answer; events without data, with data that is not an answer, or
// carrying `method` are passed over. Reads no further than that event.
base::Task<HttpResult> streamable_parse_events(base::http::Response response,
                                               std::chrono::milliseconds timeout) {
  std::string buffer;
  for (;;) {
    auto piece = co_await response.next_text();
    if (!piece) {
      co_return std::unexpected(
          streamable_client_error("SSE read error: ", Cause::Read, piece.error(), timeout));
    }
    if (!*piece) {
      co_return std::unexpected(McpError::transport("SSE stream ended without JSON-RPC response",
                                                    {.kind = Cause::EndOfOutput}));
    }
    buffer += **piece;
    while (auto text = take_sse_event(buffer)) {
      std::string data = parse_sse_event(*text).data;
      if (data.empty()) continue;
      auto message = read_server_message(data);
      if (!message) continue;
      if (!*message) {
        base::log::debug(kStreamableLog, "skipping a request or notification of the server");
        continue;
      }
      co_return answer_or_error(std::move(**message));
    }
    if (buffer.size() > kMaxMessageBytes)
      co_return std::unexpected(streamable_too_large("SSE event"));
  }
}

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(std::string url, HeaderFields headers,
                                                 std::chrono::milliseconds request_timeout)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      request_timeout_(request_timeout),
      client_(base::http::Client::create(
          {.request_timeout = request_timeout, .follow_redirects = false})) {}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

base::http::ClientRequest StreamableHttpTransport::build_request(std::string body) const {
  base::http::ClientRequest post{
      .method = "POST", .url = url_, .headers = headers_, .body = std::move(body)};
  post.headers.emplace_back("Content-Type", "application/json");
  post.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (auto session = session_id()) post.headers.emplace_back("Mcp-Session-Id", std::move(*session));
  return post;
}

base::Task<HttpResult> StreamableHttpTransport::request(JsonRpcRequest request) {
  if (!client_) {
    co_return std::unexpected(
        McpError::transport("HTTP request failed: " + client_.error(),
                            {.kind = Cause::Connect, .detail = client_.error()}));
  }
  auto post = build_request(write_request(request));
  auto answered = co_await send_following_redirects(*client_, std::move(post), request_timeout_);
  std::expected<base::http::Response, base::http::ClientError> sent =
      answered ? std::expected<base::http::Response, base::http::ClientError>(
                     std::move(answered->response))
               : std::unexpected(std::move(answered.error()));
  if (!sent) {
    co_return std::unexpected(streamable_client_error("HTTP request failed: ", Cause::Connect,
                                                      sent.error(), request_timeout_));
  }
  const int status = sent->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(http_status_error("HTTP request returned status: ", *sent));
  }
  if (auto session = sent->header("mcp-session-id");
      session && streamable_is_header_text(*session)) {
    std::lock_guard lock(session_mu_);
    session_id_ = std::move(*session);
  }
  auto type = sent->header("content-type");
  const bool events = type && streamable_is_header_text(*type) &&
                      type->find("text/event-stream") != std::string::npos;
  if (events) co_return co_await streamable_parse_events(std::move(*sent), request_timeout_);
  co_return co_await streamable_parse_json(std::move(*sent), request_timeout_);
}

base::Task<std::expected<void, McpError>> StreamableHttpTransport::notify(
    JsonRpcRequest notification) {
  if (!client_) {
    co_return std::unexpected(
        McpError::transport("Notification request failed: " + client_.error(),
                            {.kind = Cause::Connect, .detail = client_.error()}));
  }
  auto post = build_request(write_request(notification));
  auto sent = co_await send_following_redirects(*client_, std::move(post), request_timeout_);
  if (!sent) {
    // The text stays the client's even for a timeout: nothing waits on it.
    const bool timed_out = sent.error().kind == base::http::ClientError::Kind::Timeout;
    co_return std::unexpected(McpError::transport(
        "Notification request failed: " + sent.error().message,
        {.kind = timed_out ? Cause::Timeout : Cause::Connect, .detail = sent.error().message}));
  }
  co_return std::expected<void, McpError>();
}

base::Task<std::expected<void, McpError>> StreamableHttpTransport::close() {
  co_return std::expected<void, McpError>();
}

}  // namespace quro::mcp
