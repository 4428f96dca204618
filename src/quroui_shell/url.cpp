#include "quroui_shell/url.h"

#include <cstdint>

namespace quroui::shell {
namespace {

bool url_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char url_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool url_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// A host code point the standard forbids in a domain (after percent
// decoding, which is not done here: '%' itself is refused instead).
bool url_forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool url_valid_ipv6(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner) {
    const bool hex = url_ascii_digit(c) || (url_lower(c) >= 'a' && url_lower(c) <= 'f');
    if (!hex && c != ':' && c != '.') return false;
  }
  return inner.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, then every tab and
  // newline anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  if (input.empty() || !url_ascii_alpha(input.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < input.size()) {
    const char c = input[colon];
    if (c == ':') break;
    if (!url_ascii_alpha(c) && !url_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    ++colon;
  }
  if (colon == input.size()) return std::nullopt;

  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(url_lower(input[i]));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (!url_special_scheme(url.scheme)) {
    // Another scheme (mailto:, javascript:, data:): whatever follows the
    // colon is its opaque path or authority, which the opener never reads.
    return url;
  }
  if (url.scheme == "file") return url;

  // Special schemes: any run of '/' or '\' introduces the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || !url_valid_ipv6(host.substr(1, close - 1))) {
      return std::nullopt;
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    host = host.substr(0, close + 1);
  } else if (const auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return std::nullopt;
  if (host.front() != '[') {
    for (char c : host) {
      if (url_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!url_ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  for (char c : host) url.host.push_back(url_lower(c));
  return url;
}

}  // namespace quroui::shell
