// Identifiers for every record the backend creates.
//
// Three forms exist:
//   - a long identifier: a UUID of version 7 in its 36-character lowercase
//     text form (8-4-4-4-12 hexadecimal digits), which starts with the Unix
//     time in milliseconds and therefore sorts by creation time;
//   - a short identifier: lowercase hexadecimal digits of a chosen length
//     below 36, drawn fresh from the operating system's random source;
//   - a prefixed identifier: "<prefix>_<long identifier>".
//
// All functions may be called from any thread. When the operating system's
// random source fails they write "getrandom failed" to stderr and abort the
// process; on a working machine that does not happen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quroui::common {

// A new long identifier (UUIDv7 text).
//
// Identifiers made by one process come out in strictly ascending order, also
// when many are made within the same millisecond: the 42 bits after the
// version and variant fields hold a counter (RFC 9562, section 6.2, method 1)
// that starts at a random value with its top bit clear in each new
// millisecond and is incremented for every further identifier in that
// millisecond. The remaining 32 bits are random. Should the wall clock step
// back, the last millisecond used keeps being used (and its counter keeps
// counting) until the clock catches up again, so the order holds across the
// step.
std::string generate_id();

// A new short identifier of 8 hexadecimal digits.
std::string generate_short_id();

// `prefix`, "_", then a new long identifier. The prefix is used as given.
std::string generate_prefixed_id(std::string_view prefix);

// With `length` below 36: that many lowercase hexadecimal digits taken from
// ceil(length / 2) fresh random bytes (an odd length drops the last digit;
// 0 gives the empty text). Without a length, or with 36 or more: a long
// identifier, as generate_id().
std::string generate_id_with_length(std::optional<std::size_t> length);

// Fills `out` with bytes from the operating system's random source
// (getrandom(2), retried on interruption and short reads). Returns the
// operating system's error when the source fails; `out` is then to be
// discarded.
std::error_code fill_os_random(std::span<std::uint8_t> out);

}  // namespace quroui::common
