// The HTTP/1.1 and WebSocket server: accepts connections, reads requests
// (bounded head and trailer, per-route body limits, timeouts against slow
// clients), runs them through a Router and writes the answers, keeping
// connections alive between requests. An answer whose Connection header
// holds "close" is the last one of its connection.
//
// Shutdown drains: the listener closes, idle keep-alive connections close at
// once, requests in flight finish and their connections then close,
// WebSockets receive a 1001 close frame; whatever is still open when the time
// limit runs out is closed by force, so an open WebSocket cannot hold the
// process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/task.h"

namespace boost::asio {
class io_context;
}

namespace base::http {

// Limits on what a client may send. A request over a head or trailer limit
// is answered 431, any other malformed request (request line, field syntax,
// framing, chunk lines) 400, in the JSON error envelope; the connection then
// closes. An error on one connection (a bad request, a failed read or write,
// an exception) ends that connection alone.
struct ServerOptions {
  std::size_t default_body_limit = kDefaultBodyLimit;
  // Request line and header fields together, in bytes.
  std::size_t header_limit = 64 * 1024;
  // Header fields of one request.
  std::size_t header_fields_limit = 256;
  // A chunked body's trailer: the last-chunk line, the trailer fields and
  // the empty line that ends them, in bytes; every other chunk line (size
  // and extensions) must fit it too, or the request is a 400.
  std::size_t trailer_limit = 8 * 1024;
  // Trailer fields of one request (read, counted, never passed on).
  std::size_t trailer_fields_limit = 32;
  // Time allowed for a request's header once its first byte could arrive.
  std::chrono::seconds header_timeout{30};
  // Time an idle keep-alive connection is kept open.
  std::chrono::seconds idle_timeout{75};
  // Time allowed for reading one request body.
  std::chrono::seconds body_timeout{300};
};

class HttpServer {
 public:
  // Binds host:port (port 0 lets the system choose); the error text says why
  // binding failed.
  static std::expected<std::shared_ptr<HttpServer>, std::string> bind(boost::asio::io_context& io,
                                                                      std::string_view host,
                                                                      std::uint16_t port,
                                                                      ServerOptions options = {});

  virtual ~HttpServer() = default;

  virtual std::string host() const = 0;
  virtual std::uint16_t port() const = 0;

  // Starts accepting connections and serving them with `router`. After
  // start_early, hands the full route tree over: the requests waiting for
  // it go on through it.
  virtual void start(std::shared_ptr<const Router> router) = 0;

  // Starts accepting connections before the full route tree exists (the
  // start-up's first answers): a request that `early` has a route for is
  // answered through it at once; any other waits, from its head on, until
  // start() hands the full tree over, and is then read (with that tree's
  // body limit) and answered through it. A shutdown before the hand-over
  // answers the waiting requests 503 and closes their connections.
  virtual void start_early(std::shared_ptr<const Router> early) = 0;

  // Closes the listening socket without serving anything (a re-bind).
  virtual void close() = 0;

  // Drains as described above, within `limit`. Completes when every
  // connection is closed.
  virtual Task<void> shutdown(std::chrono::milliseconds limit) = 0;

  // Connections currently open.
  virtual std::size_t connection_count() const = 0;
};

}  // namespace base::http
