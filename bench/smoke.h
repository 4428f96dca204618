// The benchmarks' smoke mode: ctest runs every benchmark once, briefly, to
// notice a broken one (QUROUI_BENCH_SMOKE is set for those runs). Fixed
// iteration counts and minimum times, which real measurements need, shrink
// to the least that still runs every code path.
//
//   BENCHMARK(BM_Build)->Iterations(bench::iterations(30));
//   BENCHMARK(BM_Writes)->MinTime(bench::min_time(5.0));
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace bench {

inline bool smoke_mode() {
  const char* value = std::getenv("QUROUI_BENCH_SMOKE");
  return value != nullptr && std::string_view(value) == "1";
}

// `n` for a measurement; 1 in smoke mode.
inline std::int64_t iterations(std::int64_t n) { return smoke_mode() ? 1 : n; }

// `seconds` for a measurement; a token time in smoke mode.
inline double min_time(double seconds) { return smoke_mode() ? 0.001 : seconds; }

}  // namespace bench
