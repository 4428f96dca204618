// The WebSocket client's streams, for the files that compile them: the
// plain stream in ws_client_plain.cpp and the TLS stream in
// ws_client_tls.cpp, each on its own. Together in one translation unit the
// two instantiations of Beast's stream made the heaviest compile of the
// build. Not for use outside base/ws_client*.cpp.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/queue.h"
#include "base/utf8.h"
#include "base/ws_client.h"

namespace base {

struct WsConnector {
  std::shared_ptr<boost::asio::ssl::context> context;
};

namespace ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kUpstreamNoThrow = asio::as_tuple(asio::use_awaitable);
// Frames read ahead of the caller; the reader stops reading when it is
// full, which is the provider's backpressure.
constexpr std::size_t kUpstreamFrameQueue = 8;

// The text of OpenSSL's oldest queued error.
std::string openssl_error_text();

// Fires `on_expiry` once unless `disarm` comes first. Shared so that the
// timer's handler never outlives what it touches.
struct UpstreamWatchdog {
  explicit UpstreamWatchdog(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
};

// Turns on TCP keep-alive with the limits' timings.
void enable_keepalive(boost::asio::ip::tcp::socket& socket, const WsClientLimits& limits);

template <class Ws>
struct WsClientShared {
  template <class... Args>
  explicit WsClientShared(WsConnectorPtr c, Args&&... args)
      : connector(std::move(c)), ws(std::forward<Args>(args)...) {}
  WsConnectorPtr connector;  // the TLS context outlives the stream
  Ws ws;
  bool dropped = false;

  void hard_close() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }
};

template <class Ws>
base::Task<void> read_ws_client_frames(std::shared_ptr<WsClientShared<Ws>> shared,
                                       base::QueueSender<WsFrame> frames) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await shared->ws.async_read(buffer, kUpstreamNoThrow);
    (void)n;
    if (ec) {
      if (shared->dropped) co_return;
      // The peer's close frame, a TCP end of stream without one, and every
      // other failure are three different things to a caller.
      WsFrame last{WsFrame::Kind::Error, ec.message()};
      if (ec == bws::error::closed) {
        last = WsFrame{WsFrame::Kind::Close, {}};
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        last = WsFrame{WsFrame::Kind::Ended, {}};
      }
      co_await frames.send(std::move(last));
      co_return;
    }
    WsFrame frame{shared->ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                  beast::buffers_to_string(buffer.data())};
    auto sent = co_await frames.send(std::move(frame));
    if (!sent) co_return;
  }
}

template <class Ws>
class WsClientImpl final : public WsClient {
 public:
  WsClientImpl(std::shared_ptr<WsClientShared<Ws>> shared, base::QueueReceiver<WsFrame> frames,
               WsClientLimits limits)
      : shared_(std::move(shared)), frames_(std::move(frames)), limits_(limits) {}

  ~WsClientImpl() override {
    shared_->dropped = true;
    shared_->hard_close();
  }

  base::Task<std::expected<void, std::string>> send_text(std::string text) override {
    shared_->ws.text(true);
    co_return co_await bounded_write(std::move(text));
  }

  base::Task<std::expected<void, std::string>> send_binary(std::string bytes) override {
    shared_->ws.binary(true);
    co_return co_await bounded_write(std::move(bytes));
  }

  base::Task<std::expected<void, std::string>> send_close() override {
    auto watchdog = arm(limits_.write);
    auto [ec] = co_await shared_->ws.async_close(bws::close_reason(), kUpstreamNoThrow);
    watchdog->timer.cancel();
    if (watchdog->fired) co_return std::unexpected(std::string("timed out"));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  base::Task<WsFrame> next_frame() override {
    WsFrame ended{WsFrame::Kind::Ended, {}};
    if (ended_) co_return ended;
    auto receiving = frames_.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) {
      // Either the reader ended (the connection is gone) or this wait was
      // cancelled, which throws: a racing caller must not take it for the
      // end.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      ended_ = true;
      co_return ended;
    }
    ended = std::move(*frame);
    co_return ended;
  }

  std::optional<std::chrono::seconds> keepalive_idle() const override {
    auto& socket = beast::get_lowest_layer(shared_->ws).socket();
    if (!socket.is_open()) return std::nullopt;
    int on = 0;
    socklen_t size = sizeof on;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &size) != 0 || !on) {
      return std::nullopt;
    }
    int idle = 0;
    size = sizeof idle;
    if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size) != 0) {
      return std::nullopt;
    }
    return std::chrono::seconds(idle);
  }

 private:
  std::shared_ptr<UpstreamWatchdog> arm(std::chrono::milliseconds limit) {
    auto watchdog = std::make_shared<UpstreamWatchdog>(shared_->ws.get_executor());
    watchdog->timer.expires_after(limit);
    watchdog->timer.async_wait(
        [watchdog, shared = std::weak_ptr(shared_)](const boost::system::error_code& ec) {
          if (ec) return;
          watchdog->fired = true;
          if (auto s = shared.lock()) s->hard_close();
        });
    return watchdog;
  }

  base::Task<std::expected<void, std::string>> bounded_write(std::string payload) {
    auto watchdog = arm(limits_.write);
    auto [ec, n] = co_await shared_->ws.async_write(asio::buffer(payload), kUpstreamNoThrow);
    (void)n;
    watchdog->timer.cancel();
    if (watchdog->fired) co_return std::unexpected(std::string("timed out"));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  std::shared_ptr<WsClientShared<Ws>> shared_;
  base::QueueReceiver<WsFrame> frames_;
  WsClientLimits limits_;
  bool ended_ = false;
};

using PlainUpstreamWs = bws::stream<beast::tcp_stream>;
using SecureUpstreamWs = bws::stream<ssl::stream<beast::tcp_stream>>;

template <class Ws>
base::Task<std::expected<std::unique_ptr<WsClient>, WsConnectFailure>> open_ws_client(
    std::shared_ptr<WsClientShared<Ws>> shared, WsTarget target,
    std::vector<std::pair<std::string, std::string>> headers, WsClientLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto watchdog = std::make_shared<UpstreamWatchdog>(executor);
  watchdog->timer.expires_after(limits.connect);
  watchdog->timer.async_wait(
      [watchdog, resolver, weak = std::weak_ptr(shared)](const boost::system::error_code& ec) {
        if (ec) return;
        watchdog->fired = true;
        resolver->cancel();
        if (auto s = weak.lock()) s->hard_close();
      });
  auto failed = [&](const boost::system::error_code& ec) {
    watchdog->timer.cancel();
    return std::unexpected(
        WsConnectFailure{std::nullopt, {}, {}, watchdog->fired ? "timed out" : ec.message()});
  };

  auto [resolve_ec, endpoints] =
      co_await resolver->async_resolve(target.host, target.port, kUpstreamNoThrow);
  if (resolve_ec || watchdog->fired) co_return failed(resolve_ec);
  auto [connect_ec, ignored] =
      co_await beast::get_lowest_layer(shared->ws).async_connect(endpoints, kUpstreamNoThrow);
  (void)ignored;
  if (connect_ec || watchdog->fired) co_return failed(connect_ec);
  enable_keepalive(beast::get_lowest_layer(shared->ws).socket(), limits);
  if constexpr (std::is_same_v<Ws, SecureUpstreamWs>) {
    auto& tls = shared->ws.next_layer();
    boost::system::error_code not_an_address;
    asio::ip::make_address(target.host, not_an_address);
    // Server Name Indication takes host names only, never literal addresses.
    if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      watchdog->timer.cancel();
      co_return std::unexpected(WsConnectFailure{std::nullopt, {}, {}, openssl_error_text()});
    }
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kUpstreamNoThrow);
    if (tls_ec || watchdog->fired) co_return failed(tls_ec);
  }
  shared->ws.read_message_max(limits.read_message_max);
  shared->ws.set_option(bws::stream_base::decorator([headers](bws::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  bws::response_type response;
  auto [ec] = co_await shared->ws.async_handshake(response, target.host_header, target.target,
                                                  kUpstreamNoThrow);
  watchdog->timer.cancel();
  if (watchdog->fired) co_return failed(ec);
  if (ec == bws::error::upgrade_declined) {
    co_return std::unexpected(WsConnectFailure{response.result_int(),
                                               std::string(response.reason()),
                                               base::utf8_lossy(response.body()), ec.message()});
  }
  if (ec) co_return failed(ec);

  auto [tx, rx] = base::bounded_queue<WsFrame>(kUpstreamFrameQueue);
  asio::co_spawn(executor, read_ws_client_frames<Ws>(shared, std::move(tx)), asio::detached);
  co_return std::make_unique<WsClientImpl<Ws>>(std::move(shared), std::move(rx), limits);
}

// Connects over plain TCP (ws_client_plain.cpp) or TLS (ws_client_tls.cpp).
base::Task<std::expected<std::unique_ptr<WsClient>, WsConnectFailure>> open_plain_ws_client(
    WsConnectorPtr connector, WsTarget target,
    std::vector<std::pair<std::string, std::string>> headers, WsClientLimits limits);
base::Task<std::expected<std::unique_ptr<WsClient>, WsConnectFailure>> open_secure_ws_client(
    WsConnectorPtr connector, WsTarget target,
    std::vector<std::pair<std::string, std::string>> headers, WsClientLimits limits);

}  // namespace ws_detail
}  // namespace base
