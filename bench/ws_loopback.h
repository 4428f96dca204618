// The WebSocket servers of the benchmarks that deliver frames to loopback
// clients on 127.0.0.1:
//
//   HubServer      the server's realtime hub: /ws on a real HTTP server, the
//                  event bus, the bridge and the connection manager (one
//                  serialisation, one bounded queue per connection).
//   BareWsServer   the baseline: a bare Beast WebSocket server that writes
//                  every frame straight to each socket (no bus, no manager,
//                  no queues of ours).
//
//   bench::HubServer hub(2);
//   if (!hub.ok()) state.SkipWithError(hub.error().c_str());
//   quroui::testkit::WsClientGroup clients(hub.port(), 1, on_frame);
//   hub.wait_for_clients(1);
//   hub.bus()->broadcast(message);
//   ...
//   clients.close();
//   hub.shutdown();
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "io_runner.h"
#include "quroui_realtime/router.h"

namespace bench {

// /ws of the realtime hub on 127.0.0.1 (a free port), in local mode (every
// token accepted), with the bridge from the bus to the manager running, all
// on `threads` threads of its own.
class HubServer {
 public:
  explicit HubServer(int threads) : runner_(std::make_unique<IoRunner>(threads)) {
    ws_state_->manager = manager_;
    ws_state_->router = std::make_shared<quroui::realtime::NoopMessageRouter>();
    ws_state_->extract_token = [](const base::http::Headers&) {
      return std::vector<std::string>{"local"};
    };
    ws_state_->verify_token = [](const std::string&) { return true; };
    ws_state_->origin_policy.local_mode = true;
    auto server = base::http::HttpServer::bind(runner_->io(), "127.0.0.1", 0);
    if (!server) {
      error_ = server.error();
      return;
    }
    server_ = std::move(*server);
    server_->start(
        std::make_shared<const base::http::Router>(quroui::realtime::ws_routes(ws_state_)));
    boost::asio::co_spawn(runner_->io(),
                          quroui::realtime::run_event_bridge(bus_->subscribe(), manager_),
                          boost::asio::detached);
  }
  ~HubServer() { shutdown(); }
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // Whether the server listens; error() says why not.
  bool ok() const { return server_ != nullptr; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return server_->port(); }

  boost::asio::io_context& io() { return runner_->io(); }
  const std::shared_ptr<quroui::realtime::BroadcastEventBus>& bus() const { return bus_; }
  const std::shared_ptr<quroui::realtime::WebSocketManager>& manager() const { return manager_; }

  // Returns once `n` clients are registered with the manager.
  void wait_for_clients(std::size_t n) const {
    while (manager_->client_count() < n) std::this_thread::yield();
  }

  // Shuts the HTTP server down (half a second for its connections), lets
  // go of the bus, which ends the bridge, and stops the threads.
  // Idempotent. Every other holder of bus() must have let go of it before:
  // a bus that outlives the threads would wake the bridge on a loop that is
  // gone.
  void shutdown() {
    if (server_) {
      boost::asio::co_spawn(runner_->io(), server_->shutdown(std::chrono::milliseconds(500)),
                            boost::asio::use_future)
          .get();
      server_.reset();
    }
    bus_.reset();
    if (runner_) runner_->stop_now();
    runner_.reset();
  }

 private:
  std::unique_ptr<IoRunner> runner_;
  std::shared_ptr<quroui::realtime::WebSocketManager> manager_ =
      std::make_shared<quroui::realtime::WebSocketManager>();
  std::shared_ptr<quroui::realtime::BroadcastEventBus> bus_ =
      std::make_shared<quroui::realtime::BroadcastEventBus>();
  std::shared_ptr<quroui::realtime::WsHandlerState> ws_state_ =
      std::make_shared<quroui::realtime::WsHandlerState>();
  std::shared_ptr<base::http::HttpServer> server_;
  std::string error_;
};

// The baseline server: accepts WebSocket connections on 127.0.0.1 (a free
// port) and writes whatever is queued for each, straight from its own
// strand.
class BareWsServer {
 public:
  explicit BareWsServer(boost::asio::io_context& io)
      : io_(io), acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  void close() {
    boost::asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
  }
  // Returns once `n` clients have finished their handshake.
  void wait_for_clients(std::size_t n) {
    while (count() < n) std::this_thread::yield();
  }
  // Closes the acceptor and returns once every client has gone.
  void close_and_wait() {
    close();
    while (count() > 0) std::this_thread::yield();
  }
  // The same text to every connection.
  void broadcast(std::string text) {
    broadcast_shared(std::make_shared<const std::string>(std::move(text)));
  }
  void broadcast_shared(std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      boost::asio::post(c->ws.get_executor(), [c, text] {
        c->queue.push_back(text);
        if (!c->writing) {
          boost::asio::co_spawn(c->ws.get_executor(), write_loop(c), boost::asio::detached);
        }
      });
    }
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    boost::beast::websocket::stream<tcp::socket> ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
  };

  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
    namespace asio = boost::asio;
    c->writing = true;
    while (!c->queue.empty()) {
      auto item = std::move(c->queue.front());
      c->queue.pop_front();
      c->ws.text(true);
      auto [ec, n] =
          co_await c->ws.async_write(asio::buffer(*item), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    c->writing = false;
  }

  boost::asio::awaitable<void> accept_loop() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      auto conn = std::make_shared<Conn>(std::move(socket));
      asio::co_spawn(conn->ws.get_executor(), serve(conn), asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    namespace asio = boost::asio;
    auto [ec] = co_await c->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      conns_.push_back(c);
    }
    boost::beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      buf.consume(buf.size());
    }
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
  }

  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace bench
