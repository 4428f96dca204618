#include "base/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <span>
#include <unordered_set>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/websocket.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Beast reads no more than the free room of the buffer (at least 512 bytes)
// and at most 64 KiB at a time; a body gets room for full-size reads.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// A WebSocket message is read this much at a time, so that one over the
// limit is noticed with at most this much beyond it held.
constexpr std::size_t kMessageReadSize = 64 * 1024;
// Beast's own default, until the handler sets a limit.
constexpr std::size_t kDefaultMessageLimit = 16u << 20;

Peer peer_of(const tcp::socket& socket) {
  Peer peer;
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return peer;
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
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
    if (closed_) co_return std::nullopt;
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
        // discards the rest as it arrives, and nothing of it is kept.
        buffer = beast::flat_buffer();
        co_await close(1009, "message too big");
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
    for (const auto& text : texts) {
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
      // Shutdown asked for a close while this write was under way.
      start_going_away();
      co_return false;
    }
    co_return true;
  }

  Task<void> close(std::uint16_t code, std::string reason) override {
    if (closed_ || closing_) co_return;
    closing_ = true;
    co_await ws_.async_close(bws::close_reason(static_cast<bws::close_code>(code), reason),
                             kNoThrow);
    closed_ = true;
  }

  void set_read_limit(std::size_t bytes) override { read_limit_ = bytes; }
  const Peer& peer() const override { return peer_; }
  const std::string& subprotocol() const override { return subprotocol_; }

  // After the upgrade handler returned: closes normally when nobody did, and
  // lets a close handshake under way finish, so the peer sees an orderly end.
  Task<void> finish() {
    if (!closed_ && !closing_ && !close_pending_) co_await close(1000, "");
    asio::steady_timer timer(ws_.get_executor());
    for (int i = 0; i < 500 && !closed_ && (closing_ || close_pending_); ++i) {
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
    if (closed_ || closing_) return;
    if (writing_) {
      close_pending_ = true;
      return;
    }
    start_going_away();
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

  void start_going_away() {
    if (closed_ || closing_) return;
    closing_ = true;
    ws_.async_close(
        bws::close_reason(bws::close_code::going_away, "Server shutting down"),
        [self = shared_from_this()](boost::system::error_code) { self->closed_ = true; });
  }

 private:
  bws::stream<beast::tcp_stream> ws_;
  Peer peer_;
  std::string subprotocol_;
  bool closed_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool close_pending_ = false;
  std::size_t read_limit_ = kDefaultMessageLimit;
};

enum class Phase { kIdle, kBusy, kWebSocket };

// One accepted connection. Everything but `executor` is touched only on
// `executor` (a strand).
struct Connection {
  explicit Connection(tcp::socket socket)
      : executor(socket.get_executor()), peer(peer_of(socket)), stream(std::move(socket)) {}

  void on_shutdown(bool force) {
    if (auto ws = websocket.lock()) {
      ws->on_shutdown(force);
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

HttpResponse internal_error() {
  HttpResponse r;
  r.status = 500;
  r.headers.emplace_back("content-type", std::string(kPlainTextContentType));
  r.body = "Internal Server Error";
  return r;
}

class ServerImpl final : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::io_context& io, ServerOptions options)
      : io_(io), acceptor_(asio::make_strand(io)), options_(options) {}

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
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                             ": " + ec.message());
    }
    host_ = address.to_string();
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  std::string host() const override { return host_; }
  std::uint16_t port() const override { return port_; }

  void start(std::shared_ptr<const Router> router) override {
    router_ = std::move(router);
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

  static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      auto [ec, socket] =
          co_await self->acceptor_.async_accept(asio::make_strand(self->io_), kNoThrow);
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
      asio::co_spawn(conn->executor, serve(self, conn), [self, conn](std::exception_ptr) {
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
      bhttp::request_parser<bhttp::empty_body> header_parser;
      header_parser.header_limit(static_cast<std::uint32_t>(self->options_.header_limit));
      header_parser.body_limit(boost::none);
      conn->stream.expires_after(first ? self->options_.header_timeout
                                       : self->options_.idle_timeout);
      first = false;
      auto [ec, n] =
          co_await bhttp::async_read_header(conn->stream, buffer, header_parser, kNoThrow);
      if (ec) break;
      conn->phase = Phase::kBusy;

      const auto& header = header_parser.get();
      Request req;
      req.method = std::string(header.method_string());
      req.target = std::string(header.target());
      req.version = header.version();
      req.peer = conn->peer;
      for (const auto& field : header) {
        req.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      auto qmark = req.target.find('?');
      req.path = req.target.substr(0, qmark);
      if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);
      const bool request_keep_alive = header.keep_alive();
      const bool upgrade_request = bws::is_upgrade(header);

      std::size_t limit = self->router_->body_limit(req.method, req.path)
                              .value_or(self->options_.default_body_limit);
      bool close_after = false;
      std::optional<bhttp::request<bhttp::empty_body>> upgrade_header;
      if (header_parser.is_done()) {
        if (upgrade_request) upgrade_header = header_parser.release();
      } else if (header_parser.content_length() && *header_parser.content_length() > limit) {
        // Refuse without reading what cannot fit; the rest of the body is
        // never read, so the connection closes after the answer.
        req.body_over_limit = true;
        close_after = true;
      } else {
        if (auto expect = req.headers.get("expect"); expect && iequals(*expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, header.version()};
          auto [cec, cn] = co_await bhttp::async_write(conn->stream, cont, kNoThrow);
          if (cec) break;
        }
        const std::size_t expected = header_parser.content_length().value_or(kBodyReadSize);
        const bool was_small = buffer.capacity() < kBodyReadSize;
        buffer.reserve(buffer.size() + std::min(expected, kBodyReadSize));
        bhttp::request_parser<bhttp::string_body> body_parser{std::move(header_parser)};
        body_parser.body_limit(limit);
        conn->stream.expires_after(self->options_.body_timeout);
        auto [bec, bn] = co_await bhttp::async_read(conn->stream, buffer, body_parser, kNoThrow);
        if (was_small) buffer.shrink_to_fit();  // an idle keep-alive connection keeps little
        if (bec == bhttp::error::body_limit) {
          req.body_over_limit = true;
          close_after = true;
        } else if (bec) {
          break;
        } else {
          req.body = std::move(body_parser.get().body());
        }
      }

      HttpResponse res;
      try {
        res = co_await self->router_->handle(req);
      } catch (const std::exception&) {
        res = internal_error();
      }

      if (res.upgrade && upgrade_header) {
        conn->phase = Phase::kWebSocket;
        co_await run_websocket(conn, std::move(buffer), std::move(*upgrade_header), std::move(res));
        co_return;
      }

      const bool keep_alive = request_keep_alive && !close_after && !self->stopping_;
      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), req.version};
      for (auto& [name, value] : res.headers) out.insert(name, value);
      out.keep_alive(keep_alive);
      if (req.method == "HEAD") {
        out.content_length(res.body.size());
      } else {
        out.body() = std::move(res.body);
        out.prepare_payload();
      }
      conn->stream.expires_after(self->options_.body_timeout);
      auto [wec, wn] = co_await bhttp::async_write(conn->stream, out, kNoThrow);
      if (wec || !keep_alive) break;
    }
    boost::system::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->stream.close();
  }

  static Task<void> run_websocket(std::shared_ptr<Connection> conn, beast::flat_buffer buffer,
                                  bhttp::request<bhttp::empty_body> request, HttpResponse res) {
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
    // nothing read past the request in `buffer` belongs to the WebSocket.
    (void)buffer;
    auto [ec] = co_await stream.async_accept(request, kNoThrow);
    if (ec) co_return;
    ws->set_subprotocol(subprotocol);
    try {
      co_await res.upgrade(ws);
    } catch (const std::exception&) {
    }
    co_await ws->finish();
    boost::system::error_code close_ec;
    beast::get_lowest_layer(stream).socket().close(close_ec);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  ServerOptions options_;
  std::shared_ptr<const Router> router_;
  std::atomic<bool> stopping_{false};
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
