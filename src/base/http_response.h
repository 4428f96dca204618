// A framework-neutral HTTP answer: what a handler, an error or a rejection
// produces before the server layer writes it out. Keeping it free of the
// server library lets every feature build answers without its headers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "base/websocket.h"

namespace base {

// Where a streamed answer body goes, piece by piece.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Sends `bytes` as the next piece of the body and completes once the
  // connection has taken them, so a client that reads slowly holds the
  // producer back instead of piling the body up in memory. False once the
  // client has gone or the write failed: the producer should return. An
  // empty piece sends nothing.
  virtual Task<bool> write(std::string bytes) = 0;
};

// Produces a body while the answer is on the wire: the server writes the
// head, runs the producer on the connection's executor, and ends the body
// when the producer returns. A client that leaves ends the producer: its
// pending wait is cancelled (operation_aborted), or its next write is false.
using BodyProducer = std::function<Task<void>(BodySink&)>;

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by a handler that accepts a WebSocket upgrade: the server completes
  // the handshake (offering `headers`' sec-websocket-protocol, if any) and
  // hands the connection to it. Ignored on a request that is not an upgrade.
  http::UpgradeHandler upgrade;
  // Set for a body produced as it is sent (server-sent events, say); `body`
  // is then ignored. HTTP/1.1 sends it chunked, HTTP/1.0 until the
  // connection closes. A HEAD answer sends the head alone and never runs it.
  BodyProducer body_producer;
  // With `body_producer`: the exact length of the body it produces (a file
  // of known size). The body then goes out with this Content-Length rather
  // than chunked, on HTTP/1.0 too, and keeps the connection. A producer
  // that sends more or less than this has its connection closed, so that a
  // client never takes a cut body for a whole one.
  std::optional<std::uint64_t> body_length;
  // Never sent: why an answer failed, in words meant for the server's own
  // log rather than the client (the storage error behind a generic 500).
  std::string log_cause;

  // The value of the first header named `name` (ASCII case-insensitive).
  std::string_view header(std::string_view name) const;
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// A JSON answer with the given status and body text.
HttpResponse json_response(unsigned status, std::string body);
// A plain-text answer with the given status and body text.
HttpResponse text_response(unsigned status, std::string_view body);

// The plain-text 400 that answers a query string that did not read:
// "Failed to deserialize query string: <reader's message>".
HttpResponse query_rejection(const ReadError& error);

}  // namespace base
