// Base64 with the standard alphabet (RFC 4648, section 4) and "=" padding,
// read strictly: the decoder accepts exactly the texts the encoder writes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::common {

// The Base64 text of `bytes`: alphabet A-Z a-z 0-9 + /, padded with "=" to a
// multiple of four characters, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same appended to `out`, for a caller that builds a larger text
// around it without a second copy.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes);

// The bytes of `text`, which must be exactly what base64_encode writes. On
// bad input, a description of the first fault found, checked in this order:
//   - a byte outside the alphabet and other than "=":
//     "Invalid symbol 45, offset 3." (the byte's value, its offset);
//   - a "=" before the final run of padding: "Invalid symbol 61, offset 2.";
//   - a length that no encoding has (one symbol left over after the groups
//     of four): "Invalid input length: 5";
//   - missing, extra or misplaced padding: "Invalid padding";
//   - a last symbol carrying bits that the encoder would have left zero:
//     "Invalid last symbol 66, offset 2.".
// White space and line breaks are invalid symbols.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace quroui::common
