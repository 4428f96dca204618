#include "base/ws_client.h"

#include <openssl/err.h>

#include "base/ws_client_stream.h"

namespace base {

namespace ws_detail {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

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

}  // namespace ws_detail

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::expected<WsConnectorPtr, std::string> build_ws_connector() {
  ERR_clear_error();
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected("TLS config error: " + ws_detail::openssl_error_text());
  }
  // Roots that do not load leave the store empty: every handshake then
  // fails verification, which names the cause.
  boost::system::error_code ignored;
  context->set_default_verify_paths(ignored);
  context->set_verify_mode(boost::asio::ssl::verify_peer, ignored);
  static constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
    return std::unexpected("TLS config error: " + ws_detail::openssl_error_text());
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
  if (target.tls) {
    co_return co_await ws_detail::open_secure_ws_client(std::move(connector), std::move(target),
                                                        std::move(headers), limits);
  }
  co_return co_await ws_detail::open_plain_ws_client(std::move(connector), std::move(target),
                                                     std::move(headers), limits);
}

}  // namespace base
