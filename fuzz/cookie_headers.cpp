// Credentials and client addresses taken from request headers. The input is
// header lines ("name: value", one per line); the first line is also tried as
// a session token set by our own cookie and read back. Whatever comes out is
// usable text found in the header it was read from; forwarding headers name
// a client only when the peer is a named proxy, in the peers' form, and
// X-Real-IP only without X-Forwarded-For; every session cookie is a
// candidate unless a bearer token decides alone. The CSRF check lets a
// state-changing request through exactly when its x-csrf-token header
// repeats one of its CSRF cookies.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "fuzz/check.h"
#include "fuzz/run_task.h"
#include "quroui_auth/cookie.h"
#include "quroui_auth/csrf.h"
#include "quroui_auth/extract.h"

namespace {

using quroui::auth::kSessionCookieName;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool is_ip(const std::string& s) {
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

base::http::Headers parse_headers(std::string_view text) {
  base::http::Headers headers;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

void check_token(const std::optional<std::string>& token, const base::http::Headers& headers) {
  if (!token) return;
  fuzz::require(!token->empty(), "an extracted token is not empty");
  fuzz::require(printable(*token), "an extracted token is usable text");
  const bool in_some_header = [&] {
    for (const auto& [name, value] : headers.fields()) {
      if (value.find(*token) != std::string::npos) return true;
    }
    return false;
  }();
  fuzz::require(in_some_header, "an extracted token comes from a header");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  base::http::Request req;
  req.headers = parse_headers(text);
  const auto& headers = req.headers;

  if (auto cookie = quroui::auth::extract_cookie_value(headers, kSessionCookieName)) {
    fuzz::require(!cookie->empty(), "a cookie value is not empty");
    fuzz::require(cookie->find(';') == std::string::npos, "a cookie value holds no separator");
    fuzz::require(!blank(cookie->front()) && !blank(cookie->back()), "a cookie value is trimmed");
    fuzz::require(headers.get("cookie")->find(*cookie) != std::string_view::npos,
                  "a cookie value comes from the cookie header");
  }
  const auto cookies = quroui::auth::extract_cookie_values(headers, kSessionCookieName);
  fuzz::require(cookies.empty() ==
                    !quroui::auth::extract_cookie_value(headers, kSessionCookieName).has_value(),
                "every cookie value is found where the first one is");
  for (const auto& value : cookies) {
    fuzz::require(!value.empty() && value.find(';') == std::string::npos && !blank(value.front()) &&
                      !blank(value.back()),
                  "each cookie value is trimmed, not empty and holds no separator");
  }
  if (!cookies.empty()) {
    fuzz::require(
        cookies.front() == *quroui::auth::extract_cookie_value(headers, kSessionCookieName),
        "the first cookie value is the one read alone");
  }
  auto bearer = quroui::auth::extract_bearer_token(headers);
  if (bearer) {
    fuzz::require(*headers.get("authorization") == "Bearer " + *bearer,
                  "a bearer token is the rest of its header");
  }
  auto token = quroui::auth::extract_token_from_headers(headers);
  check_token(token, headers);
  if (bearer) fuzz::require(token == bearer, "the bearer token comes first");
  check_token(quroui::auth::extract_token_from_ws_headers(headers), headers);
  const auto tokens = quroui::auth::extract_tokens_from_headers(headers);
  fuzz::require(bearer ? tokens == std::vector<std::string>{*bearer} : tokens == cookies,
                "the candidates are the bearer token alone, else every session cookie");
  const auto ws_tokens = quroui::auth::extract_tokens_from_ws_headers(headers);
  fuzz::require(ws_tokens.empty()
                    ? !quroui::auth::extract_token_from_ws_headers(headers)
                    : ws_tokens.front() == *quroui::auth::extract_token_from_ws_headers(headers),
                "the socket's first candidate is the token it read alone");
  for (const auto& candidate : ws_tokens) check_token(candidate, headers);

  fuzz::require(!quroui::auth::extract_client_ip_from_headers(headers).empty(),
                "a claimed client address is never empty");
  static const std::vector<std::string> proxies = {"127.0.0.1", "2001:db8::5"};
  for (const char* peer : {"127.0.0.1", "::1", "203.0.113.9", "2001:db8::5"}) {
    req.peer.address = peer;
    req.peer.loopback = req.peer.address == "127.0.0.1" || req.peer.address == "::1";
    fuzz::require(quroui::auth::client_address(req, {}) == req.peer.address,
                  "without a named proxy every peer is its own client");
    auto address = quroui::auth::client_address(req, proxies);
    fuzz::require(address.has_value(), "a request with a peer has an address");
    if (req.peer.address != "127.0.0.1" && req.peer.address != "2001:db8::5") {
      fuzz::require(*address == req.peer.address,
                    "forwarding headers count only from a named proxy");
    } else {
      fuzz::require(is_ip(*address), "a believed forwarding header names an IP address");
      fuzz::require(base::http::peer_address_text(*address) == *address,
                    "a forwarded client is keyed in the form a peer is");
      if (headers.contains("x-forwarded-for") && headers.contains("x-real-ip")) {
        base::http::Request forwarded_only = req;
        forwarded_only.headers.remove("x-real-ip");
        fuzz::require(quroui::auth::client_address(forwarded_only, proxies) == address,
                      "X-Real-IP counts only without X-Forwarded-For");
      }
    }
  }

  static const base::http::Middleware csrf =
      quroui::auth::csrf_middleware(std::make_shared<const quroui::auth::CookieConfig>());
  static const base::http::Next ok = [](base::http::Request&) -> base::Task<base::HttpResponse> {
    co_return base::HttpResponse{};
  };
  req.method = "POST";
  req.path = "/api/conversations";
  const auto csrf_cookies =
      quroui::auth::extract_cookie_values(headers, quroui::auth::kCsrfCookieName);
  const auto csrf_header = quroui::auth::usable_header(headers, "x-csrf-token");
  bool repeated = false;
  for (const auto& value : csrf_cookies)
    repeated = repeated || (csrf_header && *csrf_header == value);
  const base::HttpResponse answer = fuzz::run_task(csrf(req, ok));
  fuzz::require((answer.status == 200) == repeated,
                "a state-changing request passes exactly when it repeats one of its CSRF cookies");
  fuzz::require(answer.status == 200 || answer.status == 403, "the CSRF check answers or refuses");

  // Our own Set-Cookie text, sent back as a cookie header, gives the token
  // back whenever the token is a cookie value at all.
  const std::string_view first_line = text.substr(0, text.find('\n'));
  const bool cookie_value = !first_line.empty() && printable(first_line) &&
                            first_line.find(';') == std::string_view::npos &&
                            !blank(first_line.front()) && !blank(first_line.back());
  if (cookie_value) {
    quroui::auth::CookieConfig config;
    base::http::Headers echoed;
    echoed.add("cookie", config.build_session_cookie(first_line));
    fuzz::require(quroui::auth::extract_cookie_value(echoed, kSessionCookieName) == first_line,
                  "our session cookie reads back as the token it was set to");
  }
  return 0;
}
