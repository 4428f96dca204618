// Percent-decoding of query components and path segments. Decoding never
// grows the text, leaves text without escapes alone, and undoes any
// spelling of bytes as escapes (upper- or lower-case hex, chosen by the
// input); the path-segment decoder refuses exactly the malformed escapes and
// the results holding a NUL byte or not UTF-8, and the form decoder always
// gives UTF-8.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http.h"
#include "base/query_string.h"
#include "base/utf8.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  for (bool plus_as_space : {false, true}) {
    const std::string bytes = base::percent_decode_bytes(text, plus_as_space);
    fuzz::require(bytes.size() <= text.size(), "decoding never grows the text");
    if (text.find('%') == std::string_view::npos) {
      std::string expected(text);
      if (plus_as_space) std::replace(expected.begin(), expected.end(), '+', ' ');
      fuzz::require(bytes == expected, "text without escapes decodes to itself");
    }

    std::string escaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const char* hex = (c ^ i) & 1 ? "0123456789abcdef" : "0123456789ABCDEF";
      escaped.push_back('%');
      escaped.push_back(hex[c >> 4]);
      escaped.push_back(hex[c & 0xF]);
    }
    fuzz::require(base::percent_decode_bytes(escaped, plus_as_space) == text,
                  "escaped bytes decode to the same bytes");
  }

  const std::string raw = base::percent_decode_bytes(text, false);
  const auto segment = base::http::decode_path_segment(text);
  bool well_formed = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    well_formed = well_formed && i + 2 < text.size() &&
                  std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                  std::isxdigit(static_cast<unsigned char>(text[i + 2]));
  }
  const bool acceptable =
      well_formed && raw.find('\0') == std::string::npos && base::is_valid_utf8(raw);
  fuzz::require(segment.has_value() == acceptable,
                "a path segment is refused exactly when an escape is malformed or it decodes to "
                "a NUL byte or to invalid UTF-8");
  if (segment) fuzz::require(*segment == raw, "an accepted path segment is its decoded bytes");

  const std::string form = base::form_decode(text);
  fuzz::require(base::is_valid_utf8(form), "form decoding gives UTF-8");
  const std::string form_raw = base::percent_decode_bytes(text, true);
  if (base::is_valid_utf8(form_raw)) {
    fuzz::require(form == form_raw, "form decoding keeps valid UTF-8 as it is");
  }
  return 0;
}
