#include "quroui_auth/random.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

// Tokens are minted on hot paths (a CSRF token for every answer to a client
// without the cookie), so small draws come from a per-thread buffer of
// operating-system randomness refilled 4 KiB at a time: one system call per
// 128 tokens of 32 bytes rather than one each. Bytes are wiped from the
// buffer as they are handed out, and a child made by fork() starts with an
// empty buffer, so no two draws ever share bytes.
struct RandomBuffer {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = sizeof bytes;  // empty until first use
};
thread_local RandomBuffer t_random;
constexpr std::size_t kBufferedDrawLimit = 64;

// Out of line: inlined into a coroutine, its thread-local's address could
// outlive a resumption on another thread (see the top CMakeLists.txt).
[[gnu::noinline]] void buffered_random_bytes(std::span<std::uint8_t> out) {
  static const bool forget_after_fork = [] {
    // Only the forking thread lives on in the child.
    pthread_atfork(nullptr, nullptr, [] { t_random.used = t_random.bytes.size(); });
    return true;
  }();
  (void)forget_after_fork;
  RandomBuffer& b = t_random;
  if (b.bytes.size() - b.used < out.size()) {
    os_random_bytes(b.bytes);
    b.used = 0;
  }
  std::memcpy(out.data(), b.bytes.data() + b.used, out.size());
  OPENSSL_cleanse(b.bytes.data() + b.used, out.size());
  b.used += out.size();
}

}  // namespace

std::string random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (count <= kBufferedDrawLimit) {
    buffered_random_bytes(bytes);
  } else {
    os_random_bytes(bytes);
  }
  std::string hex = base::hex_lower(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hex;
}

Clock system_clock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

}  // namespace quroui::auth
