#include "base/siphash.h"

#include <bit>

namespace base {
namespace {

inline void siphash_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                          std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::absorb(std::uint64_t word) {
  v3_ ^= word;
  siphash_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

void SipHasher13::write(std::string_view bytes) {
  total_len_ += bytes.size();
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // Top up a partial word first.
  while (tail_len_ != 0 && i < n) {
    tail_ |= std::uint64_t{static_cast<std::uint8_t>(bytes[i++])} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    for (unsigned b = 0; b < 8; ++b) {
      word |= std::uint64_t{static_cast<std::uint8_t>(bytes[i + b])} << (8 * b);
    }
    absorb(word);
  }
  for (; i < n; ++i) {
    tail_ |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * tail_len_);
    ++tail_len_;
  }
}

void SipHasher13::write_u8(std::uint8_t byte) {
  const char c = static_cast<char>(byte);
  write(std::string_view(&c, 1));
}

void SipHasher13::write_str(std::string_view s) {
  write(s);
  write_u8(0xFF);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = tail_ | (total_len_ << 56);
  v3 ^= last;
  siphash_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) siphash_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace base
