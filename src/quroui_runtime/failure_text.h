// Pieces of the failure classifications of the Node runtime and the managed
// ACP tools: both derive the kind shown to the UI from an error's text by
// ordered substring rules on its ASCII-lower-cased form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quroui::runtime {

// `text` with only the letters A to Z lower-cased; every other byte (UTF-8
// included) is kept.
inline std::string failure_text_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when `text` contains one of `needles`.
inline bool failure_text_contains_any(std::string_view text,
                                      std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The status after the first "http " of `lower`, when digits follow it and
// their value fits in 16 bits (leading zeros allowed). Later occurrences of
// the marker are not examined.
inline std::optional<std::uint16_t> failure_text_http_status(std::string_view lower) {
  constexpr std::string_view kMarker = "http ";
  auto at = lower.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + kMarker.size();
  std::size_t start = pos;
  std::uint32_t value = 0;
  bool overflow = false;
  while (pos < lower.size() && lower[pos] >= '0' && lower[pos] <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(lower[pos] - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      overflow = true;
      value = std::numeric_limits<std::uint16_t>::max() + 1;  // keeps the product small
    }
    ++pos;
  }
  if (pos == start || overflow) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace quroui::runtime
