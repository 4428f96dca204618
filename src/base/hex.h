// Lowercase hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

inline void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
}

inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex_lower(out, bytes);
  return out;
}

}  // namespace base
