#include "quroui_auth/random.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/hex.h"
#include "quroui_auth/clock.h"
#include "quroui_common/id.h"

namespace quroui::auth {

void os_random_bytes(std::span<std::uint8_t> out) {
  if (common::fill_os_random(out)) {
    std::fputs("OS entropy source unavailable\n", stderr);
    std::abort();
  }
}

std::string random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  os_random_bytes(bytes);
  return base::hex_lower(bytes);
}

Clock system_clock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

}  // namespace quroui::auth
