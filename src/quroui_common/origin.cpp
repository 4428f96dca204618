#include "quroui_common/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/http.h"

namespace quroui::common {
namespace {

using base::http::iequals;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The host of "host[:port]" or "[v6][:port]" (brackets kept), or nullopt
// when what follows the host is not a valid port.
std::optional<std::string_view> host_of(std::string_view authority) {
  std::size_t host_end;
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
  }
  const std::string_view rest = authority.substr(host_end);
  if (!rest.empty() && (rest.front() != ':' || !is_valid_port(rest.substr(1)))) {
    return std::nullopt;
  }
  return authority.substr(0, host_end);
}

// "localhost" or "<labels>.localhost", with an optional trailing dot.
bool is_localhost_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() < kLocalhost.size() ||
      !iequals(name.substr(name.size() - kLocalhost.size()), kLocalhost)) {
    return false;
  }
  name.remove_suffix(kLocalhost.size());
  if (name.empty()) return true;
  if (!name.ends_with('.')) return false;  // "evillocalhost"
  name.remove_suffix(1);
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_') {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

// inet_pton wants a terminated string; a dotted quad fits on the stack.
template <std::size_t N>
bool terminated(std::string_view text, char (&buffer)[N]) {
  if (text.size() >= N) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

bool is_loopback_ipv4(std::string_view text) {
  char buffer[INET_ADDRSTRLEN];
  in_addr address{};
  if (!terminated(text, buffer) || ::inet_pton(AF_INET, buffer, &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Only "::1" as a browser writes it. Chromium marks a cross-site request to
// "[::1]" with fetch metadata, but not one to an IPv4-mapped address such as
// "[::ffff:7f00:1]", which still reaches a 127.0.0.1 listener: admitting that
// spelling would let any page's <img> pass as a local process. A browser
// writes every other form of ::1 ("[0:0::1]") as "[::1]", so only a
// non-browser client could send one, and it has "127.0.0.1" to use.
bool is_loopback_ipv6(std::string_view text) { return text == "::1"; }

bool is_printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The schemes under which a desktop host serves its own pages. No web page
// and no browser extension can send one, and nothing else is trusted: a new
// browser scheme ("isolated-app", a web view's own) is a page of somebody
// else until a host configures it.
constexpr std::string_view kDesktopSchemes[] = {"app", "tauri"};

bool is_desktop_scheme(std::string_view scheme) {
  return std::ranges::any_of(kDesktopSchemes,
                             [&](std::string_view known) { return iequals(known, scheme); });
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
  const auto host = host_of(host_header);
  if (!host || host->empty()) return false;
  if (host->front() == '[') return is_loopback_ipv6(host->substr(1, host->size() - 2));
  if (is_ascii_digit(host->back()))
    return is_loopback_ipv4(*host);  // no name ends in a digit label
  return is_localhost_name(*host);
}

bool is_allowed_host(std::optional<std::string_view> host_header) {
  return !host_header || host_header->empty() || is_loopback_host(*host_header);
}

bool is_allowed_origin(std::optional<std::string_view> origin,
                       std::span<const std::string> configured_origins) {
  if (!origin) return true;
  const std::string_view value = *origin;
  for (const auto& configured : configured_origins) {
    if (iequals(configured, value)) return true;
  }
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || !value.substr(colon).starts_with("://")) return false;
  const std::string_view scheme = value.substr(0, colon);
  const std::string_view rest = value.substr(colon + 3);
  // A host's file: page, where its shell sends that origin instead of
  // "null"; the whole text, since a file origin names no authority.
  if (iequals(scheme, "file")) return rest.empty();
  if (is_desktop_scheme(scheme)) return is_printable_ascii(rest);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  // Any path, query, fragment, userinfo or blank leaves `rest` a non-host.
  return is_loopback_host(rest);
}

bool is_allowed_remote_origin(std::optional<std::string_view> origin,
                              std::optional<std::string_view> host_header, std::string_view scheme,
                              std::span<const std::string> configured_origins) {
  if (!origin) return true;
  for (const auto& configured : configured_origins) {
    if (iequals(configured, *origin)) return true;
  }
  if (!host_header || host_header->empty() || *origin == "null") return false;
  // Both through the one normalisation, so that "HOST:80" and a browser's
  // "http://host" are the same origin; anything that is not an origin
  // (a path, userinfo, a blank) fails to normalise and is refused.
  auto own = normalize_configured_origin(std::string(scheme) + "://" + std::string(*host_header));
  auto sent = normalize_configured_origin(*origin);
  return own && sent && *own == *sent;
}

std::expected<std::string, std::string> normalize_configured_origin(std::string_view text) {
  if (text == "null") return std::string(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !text.substr(colon).starts_with("://") ||
      !is_scheme(text.substr(0, colon))) {
    return std::unexpected(std::string("not an origin, expected scheme://host[:port] or null"));
  }
  std::string_view rest = text.substr(colon + 3);
  if (!is_printable_ascii(rest)) {
    return std::unexpected(std::string("an origin holds no blank or control character"));
  }
  if (rest.ends_with('/') && rest.find('/') == rest.size() - 1) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return std::unexpected(std::string("an origin has no path, query or fragment"));
  }
  if (rest.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("an origin has no user name"));
  }
  const auto host = host_of(rest);
  if (!host) return std::unexpected(std::string("the port is not a number from 0 to 65535"));
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if ((scheme == "http" || scheme == "https") && host->empty()) {
    return std::unexpected(std::string("an http(s) origin names a host"));
  }
  std::string out = scheme + "://";
  for (char c : *host) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (host->size() < rest.size()) {
    unsigned port = 0;
    for (char c : rest.substr(host->size() + 1)) port = port * 10 + static_cast<unsigned>(c - '0');
    const bool default_port =
        (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!default_port) out += ":" + std::to_string(port);
  }
  return out;
}

}  // namespace quroui::common
