#include "base/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <climits>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_set>

#include "base/http_wire.h"
#include "base/log.h"
#include "base/peer_address.h"
#include "base/watch.h"
#include "base/websocket.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A WebSocket message is read this much at a time, so that one over the
// limit is noticed with at most this much beyond it held.
constexpr std::size_t kMessageReadSize = 64 * 1024;
// Beast's own default, until the handler sets a limit.
constexpr std::size_t kDefaultMessageLimit = 16u << 20;
// How long a WebSocket whose handler has returned waits for its close
// handshake to end.
constexpr std::chrono::seconds kCloseHandshakeLimit{30};

std::shared_ptr<spdlog::logger> server_log() { return base::logger("base::http_server"); }

// What ended a connection by an exception, without the request's contents.
void log_failure(const Peer& peer, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    server_log()->warn("{}:{}: connection ended by an error: {}", peer.address, peer.port,
                       e.what());
  } catch (...) {
    server_log()->warn("{}:{}: connection ended by an error", peer.address, peer.port);
  }
}

Peer peer_of(const tcp::socket& socket) {
  Peer peer;
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return peer;
  const auto address = unmapped_address(ep.address());
  peer.address = address.to_string();
  peer.port = ep.port();
  peer.loopback = address.is_loopback();
  return peer;
}

class WebSocketImpl final : public WebSocket, public std::enable_shared_from_this<WebSocketImpl> {
 public:
  WebSocketImpl(beast::tcp_stream stream, Peer peer)
      : ws_(std::move(stream)), peer_(std::move(peer)) {
    ws_.read_message_max(0);  // read() enforces read_limit_
  }

  bws::stream<beast::tcp_stream>& stream() { return ws_; }
  void set_subprotocol(std::string p) { subprotocol_ = std::move(p); }

  Task<std::optional<Message>> read() override {
    // Once a close is under way (or waits for a write) its handshake does
    // the reading.
    if (closed_ || closing_ || close_pending_) co_return std::nullopt;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buffer, kMessageReadSize, kNoThrow);
      if (ec) {
        closed_ = true;
        co_return std::nullopt;
      }
      if (buffer.size() > read_limit_) {
        // The limit is ours, not Beast's: when Beast refuses a message it
        // closes the socket with the rest of it unread, so the peer gets a
        // reset instead of the close frame. The close handshake instead
        // discards the rest as it arrives, and nothing of it is kept. It
        // goes on by itself: the reader learns at once that the peer is
        // gone, and a peer that never answers the close cannot hold up
        // what the reader would end (finish() bounds the wait).
        buffer = beast::flat_buffer();
        start_close(bws::close_reason(bws::close_code::too_big, "message too big"));
        co_return std::nullopt;
      }
      if (ws_.is_message_done()) break;
    }
    co_return Message{beast::buffers_to_string(buffer.data()), !ws_.got_text()};
  }

  Task<bool> write_text(std::string text) override {
    const auto one = std::make_shared<const std::string>(std::move(text));
    co_return co_await write_texts(std::span(&one, 1));
  }

  Task<bool> write_texts(std::span<const std::shared_ptr<const std::string>> texts) override {
    if (closed_ || closing_ || close_pending_) co_return false;
    // Corked, each frame's write only queues it in the socket; the whole
    // batch is pushed out when the cork comes off, instead of one packet
    // (and, on loopback, one wake-up of the reader) per frame.
    const bool cork = texts.size() > 1;
    if (cork) set_cork(true);
    writing_ = true;
    bool ok = true;
    std::size_t corked = 0;
    for (const auto& text : texts) {
      // Corked bytes past the unsent limit would hold the write up until
      // the cork's own time-out: what is corked is pushed out first.
      // A frame's header (at most 10 bytes from a server) counts too.
      constexpr std::size_t kFrameHeaderBytes = 10;
      const std::size_t frame = text->size() + kFrameHeaderBytes;
      if (cork && unsent_limit_ > 0 && corked > 0 && corked + frame > unsent_limit_) {
        set_cork(false);
        set_cork(true);
        corked = 0;
      }
      corked += frame;
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*text), kNoThrow);
      if (ec) {
        closed_ = true;
        ok = false;
        break;
      }
    }
    writing_ = false;
    if (cork) set_cork(false);
    if (!ok) co_return false;
    if (close_pending_) {
      // A close was asked for while this write was under way.
      close_pending_ = false;
      start_close(std::move(pending_reason_));
      co_return false;
    }
    co_return true;
  }

  Task<void> close(std::uint16_t code, std::string reason) override {
    if (closed_ || closing_ || close_pending_) co_return;
    closing_ = true;
    co_await ws_.async_close(bws::close_reason(static_cast<bws::close_code>(code), reason),
                             kNoThrow);
    closed_ = true;
  }

  Task<void> close_without_status() override {
    if (closed_ || closing_ || close_pending_) co_return;
    closing_ = true;
    co_await ws_.async_close(bws::close_reason(), kNoThrow);
    closed_ = true;
  }

  // Best effort, as for the cork: without it the backlog only hides longer.
  void set_unsent_limit(std::size_t bytes) override {
#ifdef TCP_NOTSENT_LOWAT
    unsent_limit_ = bytes;
    const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP,
                 TCP_NOTSENT_LOWAT, &value, sizeof value);
#else
    (void)bytes;
#endif
  }

  void set_read_limit(std::size_t bytes) override { read_limit_ = bytes; }
  const Peer& peer() const override { return peer_; }
  const std::string& subprotocol() const override { return subprotocol_; }

  // After the upgrade handler returned: closes normally when nobody did, and
  // lets a close handshake under way finish, so the peer sees an orderly end.
  Task<void> finish() {
    if (close_pending_ && !writing_) {
      // Asked for during a write that was the last.
      close_pending_ = false;
      start_close(std::move(pending_reason_));
    }
    if (!closed_ && !closing_ && !close_pending_) co_await close(1000, "");
    // Meanwhile the handshake reads and discards what the peer still sends
    // (the rest of a refused message, say); cutting that short would close
    // the socket on unread bytes, and the peer would get a reset in place
    // of the close frame. A slow peer, or a loaded machine, can take
    // seconds over a large message: only a peer that never answers is let
    // go, after the limit.
    asio::steady_timer timer(ws_.get_executor());
    const auto give_up = std::chrono::steady_clock::now() + kCloseHandshakeLimit;
    while (!closed_ && (closing_ || close_pending_) && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(kNoThrow);
    }
  }

  // Server shutdown, on the connection's executor: a close frame when no
  // write is in progress (Beast allows only one at a time), a hard close when
  // `force`.
  void on_shutdown(bool force) {
    if (force) {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      closed_ = true;
      return;
    }
    start_close(bws::close_reason(bws::close_code::going_away, "Server shutting down"));
  }

 private:
  // Best effort: a socket that refuses only costs the batching.
  void set_cork(bool on) {
#ifdef TCP_CORK
    const int value = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
#else
    (void)on;
#endif
  }

  // A close whose handshake runs on its own, the stream kept alive by it;
  // while a write is under way (Beast allows one at a time) it starts when
  // that write is through.
  void start_close(bws::close_reason reason) {
    if (closed_ || closing_) return;
    if (writing_) {
      if (!close_pending_) pending_reason_ = std::move(reason);
      close_pending_ = true;
      return;
    }
    closing_ = true;
    ws_.async_close(
        reason, [self = shared_from_this()](boost::system::error_code) { self->closed_ = true; });
  }

 private:
  bws::stream<beast::tcp_stream> ws_;
  Peer peer_;
  std::string subprotocol_;
  bool closed_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool close_pending_ = false;
  bws::close_reason pending_reason_;
  std::size_t read_limit_ = kDefaultMessageLimit;
  // 0: none set.
  std::size_t unsent_limit_ = 0;
};

// The sink of a streamed body on one connection: each piece is a chunk of
// HTTP/1.1, or plain bytes on HTTP/1.0, whose body ends with the connection.
class StreamedBodySink final : public BodySink {
 public:
  StreamedBodySink(beast::tcp_stream& stream, bool chunked, std::chrono::seconds write_timeout,
                   std::optional<std::uint64_t> length)
      : stream_(stream), chunked_(chunked), write_timeout_(write_timeout), length_(length) {}

  Task<bool> write(std::string bytes) override {
    if (failed_) co_return false;
    if (bytes.empty()) co_return true;
    // Bytes past the announced length would be read as the next answer.
    if (length_ && bytes.size() > *length_ - sent_) {
      failed_ = true;
      co_return false;
    }
    // A client that stops reading altogether is let go after this long,
    // instead of holding the producer and the connection for ever.
    stream_.expires_after(write_timeout_);
    boost::system::error_code ec;
    if (chunked_) {
      auto [chunk_ec, n] =
          co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(bytes)), kNoThrow);
      ec = chunk_ec;
    } else {
      auto [raw_ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kNoThrow);
      ec = raw_ec;
    }
    if (ec) failed_ = true;
    sent_ += bytes.size();
    co_return !failed_;
  }

  bool failed() const { return failed_; }
  // Whether a body of announced length came out short.
  bool short_of_length() const { return length_ && sent_ != *length_; }

 private:
  beast::tcp_stream& stream_;
  bool chunked_;
  std::chrono::seconds write_timeout_;
  std::optional<std::uint64_t> length_;
  std::uint64_t sent_ = 0;
  bool failed_ = false;
};

enum class Phase { kIdle, kBusy, kWebSocket };

// One accepted connection. Everything but `executor` is touched only on
// `executor` (a strand).
struct Connection {
  explicit Connection(tcp::socket socket)
      : executor(socket.get_executor()), peer(peer_of(socket)), stream(std::move(socket)) {}

  void on_shutdown(bool force) {
    if (phase == Phase::kWebSocket) {
      // `stream` has moved into the WebSocket, which may already be gone.
      if (auto ws = websocket.lock()) ws->on_shutdown(force);
      return;
    }
    if (phase == Phase::kIdle || force) {
      boost::system::error_code ec;
      stream.socket().cancel(ec);
      if (force) stream.socket().close(ec);
    }
  }

  asio::any_io_executor executor;
  Peer peer;
  beast::tcp_stream stream;
  Phase phase = Phase::kIdle;
  std::weak_ptr<WebSocketImpl> websocket;
};

HttpResponse internal_error() { return text_response(500, "Internal Server Error"); }

class ServerImpl final : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::io_context& io, ServerOptions options)
      : ServerImpl(io, options, make_watch<std::shared_ptr<const Router>>()) {}

  ServerImpl(
      asio::io_context& io, ServerOptions options,
      std::pair<WatchPublisher<std::shared_ptr<const Router>>, Watch<std::shared_ptr<const Router>>>
          full_router)
      : io_(io),
        acceptor_(asio::make_strand(io)),
        options_(options),
        full_router_publisher_(std::move(full_router.first)),
        full_router_(std::move(full_router.second)) {}

  std::expected<void, std::string> open(std::string_view host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(io_);
      auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
      if (ec || results.empty()) {
        return std::unexpected("cannot resolve host " + std::string(host) + ": " + ec.message());
      }
      address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, port);
    // Opened by hand: Asio's own open has no close-on-exec, and a child that
    // inherited the listening socket could accept in the server's place.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      acceptor_.assign(endpoint.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    // Accepts are tried until EAGAIN after each readiness (see accept_one).
    if (!ec) acceptor_.native_non_blocking(true, ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                             ": " + ec.message());
    }
    protocol_ = endpoint.protocol();
    host_ = address.to_string();
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  std::string host() const override { return host_; }
  std::uint16_t port() const override { return port_; }

  void start(std::shared_ptr<const Router> router) override {
    bool accepting = false;
    {
      std::lock_guard lock(mu_);
      accepting = router_ != nullptr;
      router_ = router;
      early_ = false;
      if (full_router_publisher_) {
        full_router_publisher_->publish(std::move(router));
        full_router_publisher_.reset();
      }
    }
    if (!accepting) {
      asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }
  }

  void start_early(std::shared_ptr<const Router> early) override {
    {
      std::lock_guard lock(mu_);
      router_ = std::move(early);
      early_ = true;
    }
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void close() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
  }

  Task<void> shutdown(std::chrono::milliseconds limit) override {
    stopping_ = true;
    close();
    {
      // Requests still waiting for the full route tree are answered 503.
      std::lock_guard lock(mu_);
      full_router_publisher_.reset();
    }
    for (const auto& conn : snapshot()) {
      asio::post(conn->executor, [conn] { conn->on_shutdown(false); });
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(kNoThrow);
    }
    if (connection_count() == 0) co_return;
    for (const auto& conn : snapshot()) {
      asio::post(conn->executor, [conn] { conn->on_shutdown(true); });
    }
    // Forced closes complete promptly; bound the wait all the same.
    const auto hard_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (connection_count() > 0 && std::chrono::steady_clock::now() < hard_deadline) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(kNoThrow);
    }
  }

  std::size_t connection_count() const override {
    std::lock_guard lock(mu_);
    return connections_.size();
  }

 private:
  std::vector<std::shared_ptr<Connection>> snapshot() const {
    std::lock_guard lock(mu_);
    return {connections_.begin(), connections_.end()};
  }

  // One accepted connection, close-on-exec from its first moment (accept4;
  // Asio's accept sets no such flag): waits until the listening socket is
  // readable, then takes the connection without blocking.
  Task<std::tuple<boost::system::error_code, tcp::socket>> accept_one() {
    for (;;) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        tcp::socket socket(asio::make_strand(io_));
        boost::system::error_code ec;
        socket.assign(protocol_, fd, ec);
        if (ec) ::close(fd);
        co_return std::tuple{ec, std::move(socket)};
      }
      const int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        co_return std::tuple{boost::system::error_code(err, boost::system::system_category()),
                             tcp::socket(io_)};
      }
      if (err == EINTR) continue;
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kNoThrow);
      if (ec) co_return std::tuple{ec, tcp::socket(io_)};
    }
  }

  static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->accept_one();
      if (ec) {
        if (self->stopping_ || ec == asio::error::operation_aborted || !self->acceptor_.is_open())
          break;
        // Out of descriptors or a connection reset before accept: pause briefly
        // instead of spinning.
        asio::steady_timer timer(self->acceptor_.get_executor(), std::chrono::milliseconds(50));
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      boost::system::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      auto conn = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(self->mu_);
        self->connections_.insert(conn);
      }
      if (self->stopping_) {
        // Shutdown began between accept and registration.
        asio::post(conn->executor, [conn] { conn->on_shutdown(true); });
      }
      asio::co_spawn(conn->executor, serve(self, conn), [self, conn](std::exception_ptr failure) {
        // Whatever escaped the connection ends it alone.
        if (failure) {
          log_failure(conn->peer, failure);
          conn->on_shutdown(true);
        }
        std::lock_guard lock(self->mu_);
        self->connections_.erase(conn);
      });
    }
  }

  static Task<void> serve(std::shared_ptr<ServerImpl> self, std::shared_ptr<Connection> conn) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      conn->phase = Phase::kIdle;
      if (self->stopping_) break;
      conn->stream.expires_after(first ? self->options_.header_timeout
                                       : self->options_.idle_timeout);
      first = false;
      Request req;
      req.peer = conn->peer;
      // The router this request goes through, chosen once its head is in:
      // the early one when it has the route, else the full tree, waited for
      // while there is none yet.
      std::shared_ptr<const Router> router;
      bool unavailable = false;
      const wire::ReadResult read = co_await wire::read_request(
          conn->stream, buffer, self->options_, req, [&](const Request& head) -> Task<std::size_t> {
            conn->phase = Phase::kBusy;
            conn->stream.expires_after(self->options_.body_timeout);
            bool early = false;
            std::tie(router, early) = self->current_router();
            if (early && !router->serves(head.method, head.path)) {
              auto full = co_await self->full_router_.wait();
              if (!full) {
                unavailable = true;
                co_return 0;
              }
              router = std::move(*full);
              conn->stream.expires_after(self->options_.body_timeout);
            }
            co_return router->body_limit(head.method, head.path)
                .value_or(self->options_.default_body_limit);
          });
      if (read.end == wire::ReadEnd::kClosed) break;
      if (read.end == wire::ReadEnd::kRejected) {
        // Nothing of the request is trusted past this point, not even where
        // it ends: answer and close.
        server_log()->debug("{}:{}: request refused with {}: {}", conn->peer.address,
                            conn->peer.port, read.rejection.status, read.rejection.reason);
        conn->phase = Phase::kBusy;
        conn->stream.expires_after(self->options_.header_timeout);
        co_await wire::write_answer(conn->stream, wire::rejection_response(read.rejection),
                                    req.version == 10 ? 10 : 11, false, false);
        break;
      }

      if (unavailable) {
        // Shut down before the full route tree came: nothing answers it.
        co_await wire::write_answer(conn->stream, text_response(503, "Service Unavailable"),
                                    req.version == 10 ? 10 : 11, false, req.method == "HEAD");
        break;
      }

      HttpResponse res;
      try {
        if (router->cancel_on_disconnect(req.method, req.path)) {
          auto answered = co_await handle_while_peer_stays(*router, req, *conn);
          if (!answered) {
            server_log()->debug("{}:{}: client left during {} {}; handler cancelled",
                                conn->peer.address, conn->peer.port, req.method, req.path);
            break;
          }
          res = std::move(*answered);
        } else {
          res = co_await router->handle(req);
        }
      } catch (const std::exception& e) {
        server_log()->warn("{} {}: handler failed: {}", req.method, req.path, e.what());
        res = internal_error();
      } catch (...) {
        server_log()->warn("{} {}: handler failed", req.method, req.path);
        res = internal_error();
      }

      if (res.upgrade && read.upgrade) {
        conn->phase = Phase::kWebSocket;
        co_await run_websocket(conn, req, std::move(res));
        co_return;
      }

      const bool keep_alive = read.keep_alive && !self->stopping_ && !answer_closes(res);
      conn->stream.expires_after(self->options_.body_timeout);
      if (res.body_producer) {
        const bool again = co_await write_streamed(*self, *conn, std::move(res), req, keep_alive);
        if (!again) break;
        continue;
      }
      const bool written = co_await wire::write_answer(conn->stream, std::move(res), req.version,
                                                       keep_alive, req.method == "HEAD");
      if (!written || !keep_alive) break;
    }
    boost::system::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->stream.close();
  }

  // Whether the handler asked for the connection to end with this answer
  // (a "close" token in its Connection header).
  static bool answer_closes(const HttpResponse& res) {
    for (const auto& [name, value] : res.headers) {
      if (!iequals(name, "connection")) continue;
      std::string_view tokens = value;
      while (!tokens.empty()) {
        const auto comma = tokens.find(',');
        std::string_view token = tokens.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
          token.remove_prefix(1);
        }
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
          token.remove_suffix(1);
        }
        if (iequals(token, "close")) return true;
        if (comma == std::string_view::npos) break;
        tokens.remove_prefix(comma + 1);
      }
    }
    return false;
  }

  // Completes when the peer has closed its side of the connection or the
  // connection broke; never while the peer merely sends more (a pipelined
  // request stays in the socket for the next read).
  static Task<void> watch_for_departure(tcp::socket& socket) {
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (ec) co_return;
      char byte = 0;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return;
      }
      // Bytes are waiting, so the socket stays readable: polling it again
      // would spin. The peer is still there; wait until the handler ends.
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(kNoThrow);
      co_return;
    }
  }

  // Runs the handler against the watch above: nullopt when the peer left
  // first, in which case the handler's task has been cancelled (its pending
  // wait fails with operation_aborted, and it unwinds).
  static Task<std::optional<HttpResponse>> handle_while_peer_stays(const Router& router,
                                                                   Request& req, Connection& conn) {
    using namespace asio::experimental::awaitable_operators;
    auto handled = router.handle(req);
    auto departed = watch_for_departure(conn.stream.socket());
    auto first = co_await (std::move(handled) || std::move(departed));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }

  // Writes the head of a streamed answer, then runs its producer against a
  // watch of the client: whichever ends first ends the other. True when the
  // body ended whole and the connection may serve another request.
  static Task<bool> write_streamed(ServerImpl& self, Connection& conn, HttpResponse res,
                                   const Request& req, bool keep_alive) {
    const bool sized = res.body_length.has_value();
    const bool chunked = !sized && req.version >= 11;
    if (!chunked && !sized) keep_alive = false;  // the body's end is the connection's
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), req.version};
    for (auto& [name, value] : res.headers) {
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
      head.insert(name, value);
    }
    head.keep_alive(keep_alive);
    if (sized) head.content_length(*res.body_length);
    if (chunked) head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    auto [head_ec, head_n] = co_await bhttp::async_write_header(conn.stream, serializer, kNoThrow);
    if (head_ec) co_return false;
    if (req.method == "HEAD") co_return keep_alive;

    using namespace asio::experimental::awaitable_operators;
    StreamedBodySink sink(conn.stream, chunked, self.options_.body_timeout, res.body_length);
    const BodyProducer producer = std::move(res.body_producer);
    try {
      auto produced = producer(sink);
      auto departed = watch_for_departure(conn.stream.socket());
      auto first = co_await (std::move(produced) || std::move(departed));
      if (first.index() == 1) {
        server_log()->debug("{}:{}: client left during the streamed answer to {} {}",
                            conn.peer.address, conn.peer.port, req.method, req.path);
        co_return false;
      }
    } catch (const std::exception& e) {
      // The head is out: the only honest end left is a cut body.
      server_log()->warn("{} {}: body producer failed: {}", req.method, req.path, e.what());
      co_return false;
    }
    if (sink.failed() || sink.short_of_length()) co_return false;
    if (chunked) {
      conn.stream.expires_after(self.options_.body_timeout);
      auto [last_ec, last_n] =
          co_await asio::async_write(conn.stream, bhttp::make_chunk_last(), kNoThrow);
      if (last_ec) co_return false;
    }
    co_return keep_alive;
  }

  // The handshake request as Beast's WebSocket accept reads it.
  static bhttp::request<bhttp::empty_body> handshake_of(const Request& req) {
    bhttp::request<bhttp::empty_body> out{bhttp::verb::get, req.target, req.version};
    for (const auto& [name, value] : req.headers.fields()) out.insert(name, value);
    return out;
  }

  static Task<void> run_websocket(std::shared_ptr<Connection> conn, const Request& req,
                                  HttpResponse res) {
    conn->stream.expires_never();
    auto ws = std::make_shared<WebSocketImpl>(std::move(conn->stream), conn->peer);
    conn->websocket = ws;
    auto& stream = ws->stream();
    stream.set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
    std::string subprotocol;
    for (const auto& [name, value] : res.headers) {
      if (iequals(name, "sec-websocket-protocol")) subprotocol = value;
    }
    auto headers = res.headers;
    stream.set_option(bws::stream_base::decorator([headers](bws::response_type& r) {
      for (const auto& [name, value] : headers) {
        if (iequals(name, "content-type") || iequals(name, "content-length")) continue;
        r.set(name, value);
      }
    }));
    // A client sends no frame before it has the handshake answer, so
    // nothing read past the request belongs to the WebSocket.
    auto [ec] = co_await stream.async_accept(handshake_of(req), kNoThrow);
    if (ec) co_return;
    ws->set_subprotocol(subprotocol);
    try {
      co_await res.upgrade(ws);
    } catch (const std::exception& e) {
      server_log()->warn("WebSocket {}: handler failed: {}", req.path, e.what());
    } catch (...) {
      server_log()->warn("WebSocket {}: handler failed", req.path);
    }
    co_await ws->finish();
    boost::system::error_code close_ec;
    beast::get_lowest_layer(stream).socket().close(close_ec);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  ServerOptions options_;
  // The router of the next request and whether it is the early one.
  std::pair<std::shared_ptr<const Router>, bool> current_router() const {
    std::lock_guard lock(mu_);
    return {router_, early_};
  }

  // Under mu_: the router of new requests, whether it is the early one, and
  // the full tree's hand-over to the requests that wait for it.
  std::shared_ptr<const Router> router_;
  bool early_ = false;
  std::optional<WatchPublisher<std::shared_ptr<const Router>>> full_router_publisher_;
  Watch<std::shared_ptr<const Router>> full_router_;
  std::atomic<bool> stopping_{false};
  tcp protocol_ = tcp::v4();  // of the listening socket, for accepted ones
  std::string host_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
};

}  // namespace

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::bind(
    boost::asio::io_context& io, std::string_view host, std::uint16_t port, ServerOptions options) {
  auto server = std::make_shared<ServerImpl>(io, options);
  if (auto opened = server->open(host, port); !opened) return std::unexpected(opened.error());
  return server;
}

}  // namespace base::http
