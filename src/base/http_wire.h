// The HTTP/1.1 wire of one connection: reading a request (head, then body)
// off a stream and writing an answer back. The server runs it over its TCP
// streams; the fuzz target and the tests run the very same code over memory.
// It brings Beast and Asio, so only the server, that fuzz target and tests
// include it.
//
// A request is read by our own parser on Beast's basic_parser: the fields go
// straight into `Request::headers` (no Beast field container, which throws
// on a value over 65,535 bytes), the trailer of a chunked body is counted
// and dropped. Every limit of ServerOptions is checked on the bytes as they
// arrive, so whether a request is read does not depend on how the network
// cut it. Nothing here throws on bad input: a malformed or oversized request
// comes back as a rejection (400 or 431) for the caller to answer and close.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/http.h"
#include "base/http_response.h"
#include "base/http_server.h"
#include "base/task.h"

namespace base::http::wire {

// Bytes asked of the stream per read; a body gets room for reads this size.
inline constexpr std::size_t kReadSize = 64 * 1024;

// A request that cannot be served but can still be answered.
struct Rejection {
  unsigned status = 400;  // 400 or 431
  std::string reason;     // short, ASCII, safe to log: never request bytes
};

// The answer to a rejection: the JSON error envelope the rest of the server
// answers in, with "Connection: close" set by the writer.
HttpResponse rejection_response(const Rejection& rejection);

// Parses one request into `out` (method, target, version, header fields and
// body; path, query and peer are the caller's). One parser per request.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  enum class Step { kProgress, kNeedMore, kRejected, kBodyOverLimit };

  RequestParser(Request& out, const ServerOptions& options);

  // Parses from the front of `buffer`, consuming what was parsed; kNeedMore
  // asks for more bytes, kRejected leaves the answer in `rejection()`,
  // kBodyOverLimit says a chunk went past the body limit.
  Step step(boost::beast::flat_buffer& buffer);

  // After the head: the route's body limit, checked on every chunk.
  void set_body_limit(std::size_t limit);
  // The head asked for a WebSocket (GET, HTTP/1.1, Connection: upgrade,
  // Upgrade: websocket).
  bool websocket_upgrade() const;
  // The head asked for "100 Continue".
  bool expects_continue() const { return expect_continue_; }

  const Rejection& rejection() const { return rejection_; }

 private:
  using ErrorCode = boost::system::error_code;
  using StringView = boost::beast::string_view;

  Step reject(unsigned status, std::string reason);
  Step check_head_done();
  Step on_error(const ErrorCode& ec, const boost::beast::flat_buffer& buffer);

  void on_request_impl(boost::beast::http::verb method, StringView method_str, StringView target,
                       int version, ErrorCode& ec) override;
  // Never called: this parser reads requests.
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field name, StringView name_string, StringView value,
                     ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         ErrorCode& ec) override;
  std::size_t on_body_impl(StringView body, ErrorCode& ec) override;
  void on_chunk_header_impl(std::uint64_t size, StringView extensions, ErrorCode& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, StringView body, ErrorCode& ec) override;
  void on_finish_impl(ErrorCode& ec) override;

  Request& out_;
  const ServerOptions& options_;
  std::size_t head_bytes_ = 0;
  std::size_t header_fields_ = 0;
  std::size_t trailer_fields_ = 0;
  std::size_t transfer_encodings_ = 0;
  std::size_t body_limit_ = 0;
  bool only_chunked_ = true;  // every Transfer-Encoding named just "chunked"
  bool expect_continue_ = false;
  bool upgrade_websocket_ = false;
  bool in_trailer_ = false;
  bool chunk_line_ = false;       // the last step parsed a chunk line
  bool too_many_fields_ = false;  // the parse failed on the field count
  Rejection rejection_;
};

enum class ReadEnd {
  kRequest,   // `req` holds a request to serve
  kRejected,  // answer `rejection` and close
  kClosed,    // the peer left, a read failed or timed out: nothing to answer
};

struct ReadResult {
  ReadEnd end = ReadEnd::kClosed;
  // kRequest: the client keeps the connection open after the answer, and
  // its body was read through (not so when it went over the limit).
  bool keep_alive = false;
  // kRequest: a WebSocket upgrade without a body.
  bool upgrade = false;
  Rejection rejection;
};

// Reads the next request off `stream` into `req` (whose other members the
// caller set, `peer` in particular). `buffer` carries what was read past a
// request into the next call. `on_head(req)` runs once the head is in (path
// and query filled) and returns the route's body limit, or a Task of it
// (the route may not be known yet: the reading waits); a body announced
// over it is not read (`body_over_limit`), one found over it while reading
// stops there. Answers "100 Continue" itself when asked and a body follows.
// Parses what `buffer` holds and what `stream` brings until the head (or,
// when `whole`, the request) is done: kProgress then. kNeedMore means the
// stream ended or failed first.
template <class Stream>
Task<RequestParser::Step> parse_from(Stream& stream, boost::beast::flat_buffer& buffer,
                                     RequestParser& parser, bool whole) {
  namespace asio = boost::asio;
  using Step = RequestParser::Step;
  for (;;) {
    if (whole ? parser.is_done() : parser.is_header_done()) co_return Step::kProgress;
    const Step step = parser.step(buffer);
    if (step == Step::kProgress) continue;
    if (step != Step::kNeedMore) co_return step;
    const std::size_t size = boost::beast::read_size(buffer, kReadSize);
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(size), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return Step::kNeedMore;
  }
}

template <class Stream, class OnHead>
Task<ReadResult> read_request(Stream& stream, boost::beast::flat_buffer& buffer,
                              const ServerOptions& options, Request& req, OnHead on_head) {
  namespace asio = boost::asio;
  using Step = RequestParser::Step;
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

  RequestParser parser(req, options);
  ReadResult result;
  const Step head = co_await parse_from(stream, buffer, parser, false);
  if (head == Step::kNeedMore) co_return result;
  if (head == Step::kRejected) {
    result.end = ReadEnd::kRejected;
    result.rejection = parser.rejection();
    co_return result;
  }
  const auto qmark = req.target.find('?');
  req.path = req.target.substr(0, qmark);
  if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);
  std::size_t limit = 0;
  if constexpr (std::is_same_v<std::invoke_result_t<OnHead&, Request&>, Task<std::size_t>>) {
    limit = co_await on_head(req);
  } else {
    limit = on_head(req);
  }
  result.end = ReadEnd::kRequest;
  result.keep_alive = parser.keep_alive();

  if (parser.is_done()) {
    result.upgrade = parser.websocket_upgrade();
    co_return result;
  }
  if (const auto length = parser.content_length(); length && *length > limit) {
    // Refused without reading what cannot fit: the rest of the body is never
    // read, so the connection closes after the answer.
    req.body_over_limit = true;
    result.keep_alive = false;
    co_return result;
  }
  if (parser.expects_continue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
    if (ec) co_return ReadResult{};
  }
  parser.set_body_limit(limit);
  const std::size_t expected = parser.content_length().value_or(kReadSize);
  const bool was_small = buffer.capacity() < kReadSize;
  buffer.reserve(buffer.size() + std::min(expected, kReadSize));
  const Step body = co_await parse_from(stream, buffer, parser, true);
  if (was_small) buffer.shrink_to_fit();  // an idle keep-alive connection keeps little
  switch (body) {
    case Step::kProgress:
      break;
    case Step::kBodyOverLimit:
      req.body_over_limit = true;
      result.keep_alive = false;
      break;
    case Step::kRejected:
      result.end = ReadEnd::kRejected;
      result.rejection = parser.rejection();
      break;
    case Step::kNeedMore:
      co_return ReadResult{};
  }
  co_return result;
}

// Writes `res` as the answer to a request of HTTP `version`; a HEAD answer
// announces the body's length without sending it. False when the write
// failed.
template <class Stream>
Task<bool> write_answer(Stream& stream, HttpResponse res, unsigned version, bool keep_alive,
                        bool head) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.insert(name, value);
  out.keep_alive(keep_alive);
  if (head) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace base::http::wire
