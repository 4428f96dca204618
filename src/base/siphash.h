// SipHash-1-3 with a 64-bit result: one compression round per 8-byte word and
// three finalisation rounds. Fast and well distributed, used to fingerprint
// texts (cache keys, stable directory names); it is not a cryptographic MAC
// at this round count.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// A streaming hasher: the result depends only on the concatenation of all
// bytes written, not on how they were split between calls.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte);
  // The bytes of `s` followed by one 0xFF byte, so that consecutive strings
  // cannot run into each other ("ab","c" differs from "a","bc").
  void write_str(std::string_view s);

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;       // pending bytes, little-endian, low first
  unsigned tail_len_ = 0;        // 0..7
  std::uint64_t total_len_ = 0;  // bytes written, modulo 2^64
};

}  // namespace base
