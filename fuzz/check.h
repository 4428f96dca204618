// What a fuzz target does when a property it checks does not hold: name the
// property on stderr and abort, so that libFuzzer stops and keeps the input
// as a crash (a plain assert would vanish under NDEBUG).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: property does not hold: %s\n", property);
  std::abort();
}

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` split at the first `separator`: what comes before it and what
// follows it (empty without one). Targets that read two inputs use it.
inline std::pair<std::string_view, std::string_view> split_at(std::string_view text,
                                                              char separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// `text` cut at each `separator` into N fields, the last one taking the
// rest; fields the text does not reach are empty. Targets that read
// several columns use it with '\0', which no JSON text holds.
template <std::size_t N>
std::array<std::string_view, N> split_fields(std::string_view text, char separator) {
  std::array<std::string_view, N> fields{};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    auto [head, tail] = split_at(text, separator);
    fields[i] = head;
    text = tail;
  }
  fields[N - 1] = text;
  return fields;
}

// A column that may be NULL, given as text: empty is NULL.
inline std::optional<std::string> optional_column(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// `text` with ASCII letters in upper case, for checks that letter case does
// not matter.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace fuzz
