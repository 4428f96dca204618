// The benchmarks' smoke mode: ctest runs every benchmark once, briefly, to
// notice a broken one (QUROUI_BENCH_SMOKE is set for those runs). Fixed
// iteration counts and minimum times, which real measurements need, shrink
// to the least that still runs every code path.
//
//   BENCHMARK(BM_Build)->Iterations(bench::iterations(30));
//   BENCHMARK(BM_Writes)->MinTime(bench::min_time(5.0));
#pragma once

#include <algorithm>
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

// The turn counts of a benchmark that times whole turns: 200 timed turns
// after 3 untimed ones, or `--turns=N` timed ones (3 and 1 in smoke mode).
struct TurnCounts {
  int turns = 200;
  int warmups = 3;
};

// Takes --turns=N out of the command line, leaving the other arguments
// for the benchmark library.
inline TurnCounts take_turns_argument(int& argc, char** argv) {
  constexpr std::string_view kTurns = "--turns=";
  TurnCounts counts;
  if (smoke_mode()) counts = {.turns = 3, .warmups = 1};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kTurns)) {
      counts.turns = std::max(1, std::atoi(argv[i] + kTurns.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return counts;
}

}  // namespace bench
