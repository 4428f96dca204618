#include "base/ws_client.h"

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

namespace base {

struct WsConnector {
  std::shared_ptr<boost::asio::ssl::context> context;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kUpstreamNoThrow = asio::as_tuple(asio::use_awaitable);
// Frames read ahead of the caller; the reader stops reading when it is
// full, which is the provider's backpressure.
constexpr std::size_t kUpstreamFrameQueue = 8;

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Fires `on_expiry` once unless `disarm` comes first. Shared so that the
// timer's handler never outlives what it touches.
struct UpstreamWatchdog {
  explicit UpstreamWatchdog(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
};

// Best effort: a socket without keep-alive still works, it only waits
// longer on a vanished peer.
void enable_keepalive(tcp::socket& socket, const WsClientLimits& limits) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = static_cast<int>(limits.keepalive_idle.count());
  const int interval = static_cast<int>(limits.keepalive_interval.count());
  const int probes = limits.keepalive_probes;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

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

}  // namespace

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::expected<WsConnectorPtr, std::string> build_ws_connector() {
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected("TLS config error: " + openssl_error_text());
  }
  // Roots that do not load leave the store empty: every handshake then
  // fails verification, which names the cause.
  boost::system::error_code ignored;
  context->set_default_verify_paths(ignored);
  context->set_verify_mode(ssl::verify_peer, ignored);
  static constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
    return std::unexpected("TLS config error: " + openssl_error_text());
  }
  return std::make_shared<const WsConnector>(WsConnector{std::move(context)});
}

std::expected<WsTarget, std::string> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  const std::string scheme = parsed->scheme();
  WsTarget out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected("URL scheme not supported: " + scheme);
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected(std::string("empty host"));
  }
  out.host = parsed->host_type() == boost::urls::host_type::ipv6
                 ? std::string(parsed->encoded_host_address())
                 : std::string(parsed->encoded_host());
  out.port = parsed->has_port() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
  out.host_header = std::string(parsed->encoded_host_and_port());
  out.target = std::string(parsed->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return out;
}

base::Task<std::expected<std::unique_ptr<WsClient>, WsConnectFailure>> WsClient::connect(
    WsTarget target, std::vector<std::pair<std::string, std::string>> headers,
    WsConnectorPtr connector, WsClientLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  if (target.tls) {
    auto shared = std::make_shared<WsClientShared<SecureUpstreamWs>>(connector, executor,
                                                                     *connector->context);
    co_return co_await open_ws_client<SecureUpstreamWs>(std::move(shared), std::move(target),
                                                        std::move(headers), limits);
  }
  auto shared = std::make_shared<WsClientShared<PlainUpstreamWs>>(connector, executor);
  co_return co_await open_ws_client<PlainUpstreamWs>(std::move(shared), std::move(target),
                                                     std::move(headers), limits);
}

}  // namespace base
