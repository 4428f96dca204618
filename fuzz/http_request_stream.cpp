// The bytes a client sends on one connection, through the server's own
// request reader (base/http_wire.h) over an in-memory stream whose reads
// the first input line cuts: nothing throws or crashes; a refusal is a 400
// or 431 written as a well-formed answer that closes; every request read
// keeps to the limits; and the requests read do not depend on how the
// stream was cut. Each input runs with the server's limits and with small
// ones, so that short inputs reach every limit too.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_wire.h"
#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/stream_chunks.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using base::http::wire::ReadEnd;

// A connection's stream in memory: each read hands out (at most) the next
// of `reads`, then end of stream; writes are kept.
struct MemoryStream {
  using executor_type = asio::any_io_executor;

  executor_type executor;
  std::vector<std::string_view> reads;
  std::size_t next = 0;
  std::string written;

  executor_type get_executor() const { return executor; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (next == reads.size()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(buffers, asio::buffer(reads[next].data(), reads[next].size()));
            reads[next].remove_prefix(n);
            if (reads[next].empty()) ++next;
          }
          asio::post(executor, [handler = std::move(handler), ec, n]() mutable {
            std::move(handler)(ec, n);
          });
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer b(*it);
            written.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
          }
          asio::post(executor, [handler = std::move(handler), n]() mutable {
            std::move(handler)(boost::system::error_code{}, n);
          });
        },
        token);
  }
};

struct ReadRequest {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_over_limit = false;
  bool keep_alive = false;
  bool upgrade = false;
  bool operator==(const ReadRequest&) const = default;
};

struct Connection {
  std::vector<ReadRequest> requests;
  unsigned refused = 0;  // the status of the refusal that ended it, if any
  std::string written;
};

// The server's loop, less the router: requests until one ends the
// connection, a refusal answered as the server answers it.
base::Task<void> serve(MemoryStream& stream, const base::http::ServerOptions& options,
                       std::size_t body_limit, Connection& out) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    base::http::Request req;
    const auto read = co_await base::http::wire::read_request(
        stream, buffer, options, req,
        [body_limit](const base::http::Request&) { return body_limit; });
    if (read.end == ReadEnd::kClosed) break;
    if (read.end == ReadEnd::kRejected) {
      out.refused = read.rejection.status;
      co_await base::http::wire::write_answer(
          stream, base::http::wire::rejection_response(read.rejection), 11, false, false);
      break;
    }
    out.requests.push_back({req.method, req.target, req.version, req.headers.fields(), req.body,
                            req.body_over_limit, read.keep_alive, read.upgrade});
    if (!read.keep_alive || read.upgrade) break;
  }
}

Connection run(std::vector<std::string_view> reads, const base::http::ServerOptions& options,
               std::size_t body_limit) {
  static asio::io_context io;
  MemoryStream stream{io.get_executor(), std::move(reads)};
  Connection out;
  bool finished = false;
  asio::co_spawn(io, serve(stream, options, body_limit, out), [&](std::exception_ptr failure) {
    fuzz::require(!failure, "reading requests never throws");
    finished = true;
  });
  io.restart();
  io.run();
  fuzz::require(finished, "the connection's loop ends with its stream");
  out.written = std::move(stream.written);
  return out;
}

// What the client reads back after a refusal: perhaps "100 Continue", then
// one answer with the refusal's status, the JSON envelope and a close.
void check_refusal(const Connection& c) {
  fuzz::require(c.refused == 400 || c.refused == 431, "a refusal is a 400 or a 431");
  boost::beast::flat_buffer in;
  auto data = in.prepare(c.written.size());
  asio::buffer_copy(data, asio::buffer(c.written));
  in.commit(c.written.size());
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(in.data(), ec);
    fuzz::require(!ec && parser.is_done(), "the answers written are whole HTTP responses");
    in.consume(used);
    const auto& res = parser.get();
    if (res.result_int() == 100) continue;
    fuzz::require(res.result_int() == c.refused, "the answer has the refusal's status");
    fuzz::require(!res.keep_alive(), "a refusal closes the connection");
    const auto body = base::parse_json(res.body());
    fuzz::require(
        body.has_value() && body->value.is_object() && body->value.value("success", true) == false,
        "a refusal answers the error envelope");
    fuzz::require(in.size() == 0, "nothing is written after the refusal");
    return;
  }
}

void check_limits(const Connection& c, const base::http::ServerOptions& options,
                  std::size_t body_limit) {
  for (const auto& r : c.requests) {
    fuzz::require(r.headers.size() <= options.header_fields_limit, "header fields within limit");
    std::size_t head = r.method.size() + r.target.size();
    for (const auto& [name, value] : r.headers) head += name.size() + value.size();
    fuzz::require(head <= options.header_limit, "a head read keeps to the byte limit");
    fuzz::require(r.body.size() <= body_limit, "a body read keeps to its limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line chooses the read sizes; the rest is what the client sends.
  const auto [sizes, bytes] = fuzz::split_at(fuzz::as_text(data, size), '\n');

  base::http::ServerOptions small;
  small.header_limit = 256;
  small.header_fields_limit = 8;
  small.trailer_limit = 64;
  small.trailer_fields_limit = 2;
  const std::pair<base::http::ServerOptions, std::size_t> settings[] = {
      {base::http::ServerOptions{}, base::http::kDefaultBodyLimit},
      {small, 128},
  };
  for (const auto& [options, body_limit] : settings) {
    const Connection whole = run({bytes}, options, body_limit);
    const Connection cut = run(fuzz::stream_chunks(bytes, sizes), options, body_limit);
    for (const auto* c : {&whole, &cut}) {
      check_limits(*c, options, body_limit);
      if (c->refused != 0) check_refusal(*c);
    }
    // Where a stream ends inside a malformed head may decide between a
    // refusal and a plain close; what was read as requests may not differ.
    fuzz::require(whole.requests == cut.requests, "the requests read do not depend on the cut");
  }
  return 0;
}
