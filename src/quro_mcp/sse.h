// The SSE transport: one long-lived GET whose `text/event-stream` answer
// first names, in an "endpoint" event, the URL to which requests are POSTed,
// then carries the server's answers as "message" events, matched to the
// waiting requests by id.
//
//   auto transport = co_await SseTransport::connect(url, headers);
//   if (!transport) ... transport.error().message() ...
//   auto answer = co_await (*transport)->request(JsonRpcRequest::make(1, "tools/list"));
//
// Safety rules beyond the plain protocol:
//   - the endpoint must have the stream URL's origin (scheme, host, port),
//     otherwise connecting fails: the configured header fields, which often
//     hold credentials, only ever go to the server they were written for;
//     redirects are followed (redirects.h) but for the same reason never to
//     another origin while such fields are configured; the endpoint is then
//     read against the URL that answered the stream's GET;
//   - a message carrying `method` (a request or notification of the server)
//     is never taken as an answer;
//   - a request waits at most `request_timeout` (kRequestTimeout) for its
//     answer;
//   - an event longer than kMaxMessageBytes ends the stream: waiting and
//     later requests fail with cause TooLarge;
//   - once the event stream has ended (closed by the server, broken, or by
//     `close`), no answer can come: waiting requests fail at once and so does
//     every later request, with "Response channel closed unexpectedly".
//
// Log lines and error texts never show header values.
//
// The event-stream helpers below are shared with the streamable HTTP
// transport, which reads the same framing inside its POST answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"

namespace base::http {
class Response;
}
#include "quro_mcp/protocol.h"
#include "quro_mcp/transport.h"

namespace quro::mcp {

// HTTP header fields, sent as given.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One event of a stream: its type (empty when it names none) and its data
// (the "data:" lines, each trimmed of white space, joined by line feeds).
struct SseEvent {
  std::string type;
  std::string data;
};

// Reads the text of one event. Lines end at line feeds (a carriage return
// before one is dropped); "event:" sets the type (the last one wins),
// "data:" adds a data line; comments, "id:", "retry:" and anything else are
// ignored.
SseEvent parse_sse_event(std::string_view text);

// Takes the first complete event off the front of `buffer`: its text up to
// the first blank line, which leaves the buffer with it. An event ends at
// two line feeds in a row, or at a line feed, a carriage return and a line
// feed (a blank line of a stream written with CRLF). Nothing while the
// buffer holds no complete event.
std::optional<std::string> take_sse_event(std::string& buffer);

// The scheme and authority of `url`: everything before the first "/" after
// "://"; the whole URL when it has no "://" or no "/" after it.
std::string extract_base_url(std::string_view url);

// The URL requests are POSTed to, from the endpoint event's data: taken
// unchanged when it begins with "http", else appended to the stream URL's
// base. Fails (with the connect error's text) unless the result has the
// stream URL's origin.
std::expected<std::string, std::string> resolve_sse_endpoint(std::string_view stream_url,
                                                             std::string_view endpoint);

// The same, with the endpoint read as a URL reference against the stream
// URL (RFC 3986 resolution, Boost.URL): "m?s=1" beside "/mcp/sse" is
// "/mcp/m?s=1", "/m" replaces the path and query, an absolute URL replaces
// everything. Then the same origin rule. Errors: "Invalid base URL: {}",
// "Invalid endpoint URL: {}" with the parser's text, or the origin refusal.
std::expected<std::string, std::string> resolve_sse_endpoint_reference(std::string_view stream_url,
                                                                       std::string_view endpoint);

// How `SseTransport::connect` reads the stream, beyond its URL and headers.
// The defaults are the engine's own behaviour.
struct SseOptions {
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // The endpoint event is resolved by resolve_sse_endpoint_reference rather
  // than resolve_sse_endpoint.
  bool endpoint_as_url_reference = false;
};

// The error of a request that can no longer get an answer.
McpError response_channel_closed();

// A transport error "<what><status line>" for an answer outside 2xx, with
// cause HttpStatus carrying the status and the WWW-Authenticate value.
McpError http_status_error(std::string what, const base::http::Response& response);

class SseTransport final : public McpTransport {
 public:
  // Opens the event stream and waits for the endpoint event. No time limit
  // of its own: the caller bounds the start-up.
  static base::Task<std::expected<std::shared_ptr<SseTransport>, McpError>> connect(
      std::string url, HeaderFields headers,
      std::chrono::milliseconds request_timeout = kRequestTimeout);
  static base::Task<std::expected<std::shared_ptr<SseTransport>, McpError>> connect(
      std::string url, HeaderFields headers, SseOptions options);

  // Stops the reader: the event stream closes.
  ~SseTransport() override;

  base::Task<std::expected<JsonRpcResponse, McpError>> request(JsonRpcRequest request) override;
  // POSTs the notification; its answer's status is not examined. Goes out
  // even after the stream ended.
  base::Task<std::expected<void, McpError>> notify(JsonRpcRequest notification) override;
  // Stops the reader (the event stream closes) and succeeds.
  base::Task<std::expected<void, McpError>> close() override;

  // The URL requests are POSTed to.
  const std::string& post_url() const { return post_url_; }

  struct Shared;

 private:
  SseTransport(std::string post_url, HeaderFields headers, std::chrono::milliseconds timeout,
               std::shared_ptr<Shared> shared);
  std::string post_url_;
  HeaderFields headers_;
  std::chrono::milliseconds request_timeout_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quro::mcp
