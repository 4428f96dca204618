#include "quroui_common/id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/hex.h"
#include "quroui_common/timestamp.h"

namespace quroui::common {
namespace {

constexpr std::size_t kLongIdLength = 36;

// Bits of the per-millisecond counter: the 12 bits of rand_a plus the 30
// leftmost bits of rand_b.
constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
// A fresh counter has its top bit clear, which leaves at least 2^41 steps
// before it could overflow within one millisecond.
constexpr std::uint64_t kCounterSeedMask = kCounterMax >> 1;

[[noreturn]] void abort_random_failure() {
  std::fputs("getrandom failed\n", stderr);
  std::abort();
}

void fill_or_abort(std::span<std::uint8_t> out) {
  if (fill_os_random(out)) abort_random_failure();
}

// The last millisecond and counter value handed out by this process.
struct V7State {
  std::mutex mu;
  std::int64_t last_ms = -1;
  std::uint64_t counter = 0;
};

V7State& v7_state() {
  static V7State state;
  return state;
}

std::string generate_uuid_v7() {
  // Random bytes are drawn before taking the lock so that the system call
  // does not serialise concurrent callers.
  std::array<std::uint8_t, 10> random{};
  fill_or_abort(random);
  std::uint64_t seed = 0;
  for (int i = 0; i < 6; ++i) seed = (seed << 8) | random[i];
  seed &= kCounterSeedMask;

  std::int64_t ms = now_ms();
  std::uint64_t counter;
  {
    V7State& state = v7_state();
    std::lock_guard lock(state.mu);
    if (ms > state.last_ms) {
      counter = seed;
    } else {
      // Same millisecond, or the wall clock stepped back: stay on the last
      // millisecond and count on from there.
      ms = state.last_ms;
      counter = state.counter + 1;
      if (counter > kCounterMax) {
        ++ms;
        counter = seed;
      }
    }
    state.last_ms = ms;
    state.counter = counter;
  }

  const auto ts = static_cast<std::uint64_t>(ms);
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ts >> (8 * (5 - i)));
  // Counter bits 41..30 go into rand_a, next to the version nibble.
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  b[7] = static_cast<std::uint8_t>(counter >> 30);
  // Counter bits 29..24 follow the variant bits "10".
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  for (int i = 0; i < 4; ++i) b[12 + i] = random[6 + i];

  std::string out;
  out.reserve(kLongIdLength);
  const std::span<const std::uint8_t> all(b);
  base::append_hex_lower(out, all.subspan(0, 4));
  out.push_back('-');
  base::append_hex_lower(out, all.subspan(4, 2));
  out.push_back('-');
  base::append_hex_lower(out, all.subspan(6, 2));
  out.push_back('-');
  base::append_hex_lower(out, all.subspan(8, 2));
  out.push_back('-');
  base::append_hex_lower(out, all.subspan(10, 6));
  return out;
}

}  // namespace

std::error_code fill_os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::string generate_id() { return generate_id_with_length(std::nullopt); }

std::string generate_short_id() { return generate_id_with_length(8); }

std::string generate_prefixed_id(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1 + kLongIdLength);
  out.append(prefix);
  out.push_back('_');
  out.append(generate_id());
  return out;
}

std::string generate_id_with_length(std::optional<std::size_t> length) {
  if (!length || *length >= kLongIdLength) return generate_uuid_v7();
  const std::size_t n = *length;
  std::array<std::uint8_t, kLongIdLength / 2> bytes{};
  const std::span<std::uint8_t> used(bytes.data(), (n + 1) / 2);
  fill_or_abort(used);
  std::string out;
  out.reserve(used.size() * 2);
  base::append_hex_lower(out, used);
  out.resize(n);
  return out;
}

}  // namespace quroui::common
