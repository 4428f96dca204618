#include "quroui_ai_agent/services/remote_connect.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace quroui::ai_agent {
namespace ws_attempt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Outcome = std::expected<void, WsConnectError>;

std::unexpected<WsConnectError> connect_failed(std::string message) {
  return std::unexpected(WsConnectError{WsConnectError::Kind::Failed, std::move(message)});
}

std::unexpected<WsConnectError> connect_timed_out() {
  return std::unexpected(WsConnectError{WsConnectError::Kind::TimedOut, {}});
}

// Where one request of the attempt goes.
struct Destination {
  bool tls = false;
  // Without brackets: for the resolver, SNI and the certificate check.
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

std::expected<Destination, std::string> destination_of(const urls::url_view& url) {
  Destination d;
  if (url.scheme_id() == urls::scheme::wss) {
    d.tls = true;
  } else if (url.scheme_id() != urls::scheme::ws) {
    return std::unexpected("URL scheme is not ws or wss: " + std::string(url.scheme()));
  }
  d.host = url.host_address();
  if (!url.has_authority() || d.host.empty()) return std::unexpected("URL has no host");
  d.port = url.has_port() ? std::string(url.port()) : (d.tls ? "443" : "80");
  d.host_header = std::string(url.encoded_host_and_port());
  d.target = std::string(url.encoded_target());
  if (d.target.empty() || d.target.front() != '/') d.target.insert(0, "/");
  return d;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next URL after a redirect to `location`, given relative to `from`. A
// redirect to http or https continues as ws or wss.
std::expected<urls::url, std::string> redirect_target(const urls::url& from,
                                                      std::string_view location) {
  auto reference = urls::parse_uri_reference(location);
  if (!reference) return std::unexpected("Invalid redirect location: " + std::string(location));
  urls::url next = from;
  if (auto resolved = next.resolve(*reference); !resolved) {
    return std::unexpected("Invalid redirect location: " + std::string(location));
  }
  if (next.scheme_id() == urls::scheme::http) next.set_scheme_id(urls::scheme::ws);
  if (next.scheme_id() == urls::scheme::https) next.set_scheme_id(urls::scheme::wss);
  next.remove_fragment();
  return next;
}

// One attempt. Everything it owns is touched only on its strand: the
// coroutine that walks the requests and the watchdog timer that cancels
// them when the limit passes.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  explicit Attempt(Strand strand) : resolver_(strand), timer_(strand), strand_(std::move(strand)) {}

  asio::awaitable<Outcome> run(std::string url, WsConnectOptions options) {
    arm_watchdog(options.limit);
    Outcome outcome;
    std::exception_ptr fault;
    try {
      outcome = co_await walk(std::move(url), options.max_redirects);
    } catch (...) {
      fault = std::current_exception();
    }
    // Whatever the ending, nothing of the attempt stays behind it.
    finished_ = true;
    timer_.cancel();
    drop_connection();
    if (fault) std::rethrow_exception(fault);
    co_return outcome;
  }

 private:
  using PlainWs = bws::stream<beast::tcp_stream>;
  using SecureWs = bws::stream<ssl::stream<beast::tcp_stream>>;
  // Either a redirect location or nothing (the socket opened).
  using Hop = std::expected<std::optional<std::string>, WsConnectError>;

  void arm_watchdog(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->finished_) return;
      self->timed_out_ = true;
      self->abort();
    });
  }

  // Makes whatever is pending complete at once with operation_aborted.
  void abort() {
    resolver_.cancel();
    if (plain_) beast::get_lowest_layer(*plain_).close();
    if (secure_) beast::get_lowest_layer(*secure_).close();
  }

  void drop_connection() {
    abort();
    plain_.reset();
    secure_.reset();
  }

  asio::awaitable<Outcome> walk(std::string text, int max_redirects) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) co_return connect_failed("Invalid URL: " + parsed.error().message());
    urls::url current = *parsed;
    for (int redirects = 0;; ++redirects) {
      auto destination = destination_of(current);
      if (!destination) co_return connect_failed(std::move(destination.error()));
      auto hop = co_await request(*destination);
      drop_connection();
      if (!hop) co_return std::unexpected(std::move(hop.error()));
      if (!hop->has_value()) co_return Outcome{};
      if (redirects >= max_redirects) co_return connect_failed("Too many redirects");
      auto next = redirect_target(current, **hop);
      if (!next) co_return connect_failed(std::move(next.error()));
      current = std::move(*next);
    }
  }

  // The failure of an operation that ended with `ec`: a timeout when the
  // watchdog cancelled it.
  std::unexpected<WsConnectError> failure(const boost::system::error_code& ec) const {
    if (timed_out_) return connect_timed_out();
    return connect_failed(ec.message());
  }

  asio::awaitable<Hop> request(const Destination& to) {
    auto [resolve_ec, endpoints] =
        co_await resolver_.async_resolve(to.host, to.port, asio::as_tuple(asio::use_awaitable));
    if (timed_out_) co_return connect_timed_out();
    if (resolve_ec) co_return failure(resolve_ec);
    if (!to.tls) {
      plain_.emplace(strand_);
      auto [connect_ec, ignored] = co_await beast::get_lowest_layer(*plain_).async_connect(
          endpoints, asio::as_tuple(asio::use_awaitable));
      if (connect_ec || timed_out_) co_return failure(connect_ec);
      co_return co_await opening_handshake(*plain_, to);
    }
    if (!tls_) {
      tls_.emplace(ssl::context::tls_client);
      boost::system::error_code ec;
      tls_->set_default_verify_paths(ec);
      if (ec) co_return connect_failed(ec.message());
      tls_->set_verify_mode(ssl::verify_peer, ec);
      if (ec) co_return connect_failed(ec.message());
    }
    secure_.emplace(strand_, *tls_);
    auto& tls_stream = secure_->next_layer();
    boost::system::error_code not_an_address;
    asio::ip::make_address(to.host, not_an_address);
    // Server Name Indication takes host names only, never literal addresses.
    if (not_an_address && !SSL_set_tlsext_host_name(tls_stream.native_handle(), to.host.c_str())) {
      co_return connect_failed("Failed to set the TLS server name");
    }
    tls_stream.set_verify_callback(ssl::host_name_verification(to.host));
    auto [connect_ec, ignored] = co_await beast::get_lowest_layer(*secure_).async_connect(
        endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec || timed_out_) co_return failure(connect_ec);
    auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
    if (tls_ec || timed_out_) co_return failure(tls_ec);
    co_return co_await opening_handshake(*secure_, to);
  }

  template <class Ws>
  asio::awaitable<Hop> opening_handshake(Ws& ws, const Destination& to) {
    bws::response_type response;
    auto [ec] = co_await ws.async_handshake(response, to.host_header, to.target,
                                            asio::as_tuple(asio::use_awaitable));
    if (timed_out_) co_return connect_timed_out();
    if (!ec) co_return std::optional<std::string>{};
    if (ec == bws::error::upgrade_declined && is_redirect(response.result_int())) {
      auto location = response.find(beast::http::field::location);
      if (location != response.end()) co_return std::optional<std::string>(location->value());
    }
    co_return failure(ec);
  }

  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Strand strand_;
  std::optional<ssl::context> tls_;
  std::optional<PlainWs> plain_;
  std::optional<SecureWs> secure_;
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace ws_attempt

base::Task<std::expected<void, WsConnectError>> connect_websocket(std::string url,
                                                                  WsConnectOptions options) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto attempt = std::make_shared<ws_attempt::Attempt>(strand);
  std::string fault;
  try {
    auto work = attempt->run(std::move(url), options);
    auto spawned = asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    co_return co_await std::move(spawned);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  co_return std::unexpected(WsConnectError{WsConnectError::Kind::Internal, std::move(fault)});
}

}  // namespace quroui::ai_agent
