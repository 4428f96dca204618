#include "quroui_auth/extract.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quroui::auth {

namespace {

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// `text` as the address it is, in the form the server writes peers in
// (canonical, an IPv4-mapped one as IPv4), or nullopt. Only the characters
// of a bare address are read, so that no prefix of a longer text (one with
// a NUL, a port, a zone or bytes outside ASCII) passes for one; an address
// is at most 45 characters, so longer text is not copied at all.
std::optional<std::string> canonical_ip(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return std::nullopt;
  }
  return base::http::peer_address_text(text);
}

}  // namespace

namespace {

// `value`, unless it holds a byte outside visible ASCII, space and tab.
std::optional<std::string_view> usable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string_view> usable_header(const base::http::Headers& headers,
                                              std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  return usable_header_value(*value);
}

std::optional<std::string> extract_bearer_token(const base::http::Headers& headers) {
  auto value = usable_header(headers, "authorization");
  if (!value || !value->starts_with("Bearer ") || value->size() <= 7) return std::nullopt;
  return std::string(value->substr(7));
}

namespace {

// Calls `found` with each non-empty value of the cookie `name`, in order,
// until it answers false.
template <class F>
void for_each_cookie_value(const base::http::Headers& headers, std::string_view name, F&& found) {
  auto header = usable_header(headers, "cookie");
  if (!header) return;
  std::string_view rest = *header;
  for (;;) {
    const auto semi = rest.find(';');
    const std::string_view item = trim_ascii(rest.substr(0, semi));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && trim_ascii(item.substr(0, eq)) == name) {
      const std::string_view value = trim_ascii(item.substr(eq + 1));
      if (!value.empty() && !found(value)) return;
    }
    if (semi == std::string_view::npos) return;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<std::string> first_websocket_protocol(const base::http::Headers& headers) {
  auto protocols = usable_header(headers, "sec-websocket-protocol");
  if (!protocols) return std::nullopt;
  const std::string_view first = trim_ascii(protocols->substr(0, protocols->find(',')));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

}  // namespace

std::optional<std::string> extract_cookie_value(const base::http::Headers& headers,
                                                std::string_view name) {
  std::optional<std::string> value;
  for_each_cookie_value(headers, name, [&](std::string_view v) {
    value.emplace(v);
    return false;
  });
  return value;
}

std::vector<std::string> extract_cookie_values(const base::http::Headers& headers,
                                               std::string_view name) {
  std::vector<std::string> values;
  for_each_cookie_value(headers, name, [&](std::string_view v) {
    values.emplace_back(v);
    return true;
  });
  return values;
}

std::optional<std::string> extract_token_from_headers(const base::http::Headers& headers) {
  if (auto bearer = extract_bearer_token(headers)) return bearer;
  return extract_cookie_value(headers, kSessionCookieName);
}

std::vector<std::string> extract_tokens_from_headers(const base::http::Headers& headers) {
  if (auto bearer = extract_bearer_token(headers)) return {std::move(*bearer)};
  return extract_cookie_values(headers, kSessionCookieName);
}

std::optional<std::string> extract_token_from_ws_headers(const base::http::Headers& headers) {
  if (auto token = extract_token_from_headers(headers)) return token;
  return first_websocket_protocol(headers);
}

std::vector<std::string> extract_tokens_from_ws_headers(const base::http::Headers& headers) {
  auto tokens = extract_tokens_from_headers(headers);
  if (tokens.empty()) {
    if (auto protocol = first_websocket_protocol(headers)) tokens.push_back(std::move(*protocol));
  }
  return tokens;
}

std::string extract_client_ip_from_headers(const base::http::Headers& headers) {
  if (auto xff = usable_header(headers, "x-forwarded-for")) {
    const std::string_view first = trim_ascii(xff->substr(0, xff->find(',')));
    if (!first.empty()) return std::string(first);
  }
  if (auto real = usable_header(headers, "x-real-ip")) {
    const std::string_view value = trim_ascii(*real);
    if (!value.empty()) return std::string(value);
  }
  return "unknown";
}

std::expected<std::string, std::string> trusted_proxy_address(std::string_view text) {
  auto address = base::http::peer_address_text(text);
  if (!address) return std::unexpected("not an IP address");
  // A listener's "any address", which no peer ever has: naming it would
  // trust nobody, not everybody.
  if (*address == "0.0.0.0" || *address == "::")
    return std::unexpected("the unspecified address is never a peer");
  return std::move(*address);
}

std::optional<std::string> client_address(const base::http::Request& req,
                                          const std::vector<std::string>& trusted_proxies) {
  if (req.peer.address.empty()) return std::nullopt;
  const auto named = [&](std::string_view address) {
    return std::ranges::find(trusted_proxies, address) != trusted_proxies.end();
  };
  if (!named(req.peer.address)) return req.peer.address;

  const auto fields = req.headers.get_all("x-forwarded-for");
  if (fields.empty()) {
    // Only a proxy that forwards no list sets X-Real-IP alone; two of them
    // mean it passed the client's own on beside its own.
    const auto real = req.headers.get_all("x-real-ip");
    if (real.size() == 1) {
      if (auto ip = canonical_ip(trim_ascii(real.front()))) return ip;
    }
    return req.peer.address;
  }
  // Each named proxy appends the address it saw, so from the right the
  // entries are named proxies, then the client the first of them saw, then
  // whatever that client wrote. The walk ends at the first entry that is no
  // named proxy, and whatever it finds there that is not an address leaves
  // only the last named proxy it reached, never an entry further left. Only
  // named proxies make it go on, so a client cannot make it long; the
  // server's header limit bounds it anyway.
  std::string nearest = req.peer.address;
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    std::string_view rest = *field;
    for (;;) {
      const auto comma = rest.rfind(',');
      const std::string_view entry =
          trim_ascii(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      auto ip = canonical_ip(entry);
      if (!ip) return nearest;
      if (!named(*ip)) return ip;
      nearest = std::move(*ip);
      if (comma == std::string_view::npos) break;
      rest.remove_suffix(rest.size() - comma);
    }
  }
  return nearest;
}

}  // namespace quroui::auth
