// A small parser of absolute URLs by the rules browsers use (the WHATWG URL
// standard), enough to decide what the desktop may open: leading and
// trailing C0 controls and spaces are ignored, tabs and newlines inside are
// dropped, the scheme is lower-cased, and the special schemes (http, https,
// ws, wss, ftp) need a valid host and port. Boost.URL follows RFC 3986,
// which refuses texts a browser opens ("https://x.test/a b") and lets pass
// hosts a browser refuses, so it does not answer the same question.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quroui::shell {

struct ParsedUrl {
  std::string scheme;  // lower-cased, without ':'
  std::string host;    // lower-cased; empty for opaque URLs (mailto:...)
  std::optional<std::uint16_t> port;
};

// The parsed URL, or nullopt when the text is not an absolute URL.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace quroui::shell
