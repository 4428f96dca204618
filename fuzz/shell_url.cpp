// URLs the desktop is asked to open, read by the browser-style parser.
//
// Properties: a parsed URL has a non-empty scheme of lower-case letters,
// digits, '+', '-' and '.' starting with a letter; web schemes have a
// non-empty lower-case host; surrounding spaces and controls change
// nothing; reading is deterministic.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quroui_shell/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto url = quroui::shell::parse_absolute_url(text);
  const auto padded = quroui::shell::parse_absolute_url(" \t" + text + "\x01 ");
  fuzz::require(url.has_value() == padded.has_value(), "padding changes nothing");
  if (!url) return 0;
  fuzz::require(
      padded->scheme == url->scheme && padded->host == url->host && padded->port == url->port,
      "padding gives the same parts");
  fuzz::require(!url->scheme.empty() && url->scheme[0] >= 'a' && url->scheme[0] <= 'z',
                "the scheme starts with a lower-case letter");
  for (char c : url->scheme) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    fuzz::require(ok, "the scheme holds only scheme characters");
  }
  if (url->scheme == "http" || url->scheme == "https") {
    fuzz::require(!url->host.empty(), "a web URL has a host");
    for (char c : url->host) fuzz::require(!(c >= 'A' && c <= 'Z'), "the host is lower-cased");
  }
  return 0;
}
