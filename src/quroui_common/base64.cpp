#include "quroui_common/base64.h"

#include <fmt/format.h>

#include <array>

namespace quroui::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[(group >> 18) & 0x3F];
    *p++ = kAlphabet[(group >> 12) & 0x3F];
    *p++ = kAlphabet[(group >> 6) & 0x3F];
    *p++ = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    *p++ = kAlphabet[(group >> 18) & 0x3F];
    *p++ = kAlphabet[(group >> 12) & 0x3F];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    *p++ = kAlphabet[(group >> 18) & 0x3F];
    *p++ = kAlphabet[(group >> 12) & 0x3F];
    *p++ = kAlphabet[(group >> 6) & 0x3F];
    *p++ = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Foreign bytes first, so that a stray blank or line break is named even
  // when it also displaces the padding.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kDecodeTable[byte] == kInvalid && byte != '=') {
      return std::unexpected(invalid_symbol(byte, i));
    }
  }
  // Then "=" anywhere but in the trailing run.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad = text.size() - data_len;
  if (const std::size_t eq = text.substr(0, data_len).find('='); eq != std::string_view::npos) {
    return std::unexpected(invalid_symbol('=', eq));
  }

  const std::size_t tail = data_len % 4;  // symbols of the last, partial group
  if (tail == 1) return std::unexpected(fmt::format("Invalid input length: {}", data_len));
  const std::size_t expected_pad = tail == 0 ? 0 : 4 - tail;
  if (pad != expected_pad) return std::unexpected(std::string("Invalid padding"));

  // The last symbol of a partial group carries bits past the final byte;
  // the encoder writes them as zero, so anything else is a different text
  // for the same bytes and is refused.
  if (tail != 0) {
    const std::size_t last = data_len - 1;
    const std::uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
    if ((kDecodeTable[static_cast<unsigned char>(text[last])] & unused_mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned char>(text[last]), last));
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    group = (group << 6) | kDecodeTable[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(group >> bits));
      group &= (std::uint32_t{1} << bits) - 1;
    }
  }
  return out;
}

}  // namespace quroui::common
