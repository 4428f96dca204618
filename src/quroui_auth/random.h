// Randomness from the operating system for tokens and secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quroui::auth {

// Fills `out` from the operating system's entropy source. A failing source
// is unrecoverable: the process aborts with "OS entropy source unavailable".
void os_random_bytes(std::span<std::uint8_t> out);

// `count` random bytes as 2 * count lowercase hexadecimal characters. Small
// draws come from a per-thread buffer of OS randomness (cheap on hot paths).
std::string random_hex(std::size_t count);

}  // namespace quroui::auth
