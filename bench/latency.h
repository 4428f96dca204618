// The latency figures of the benchmarks that time each operation themselves
// and report percentiles as counters.
//
//   std::vector<double> samples_us;  // one per operation
//   const bench::Percentiles p = bench::percentiles(std::move(samples_us));
//   state.counters["p99_us"] = p.p99_us;
//
// Or, for a measurement paired with a baseline in the same run:
//   bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

// The 50th and 99th percentiles of `samples_us` (the sample at rank
// q * (n - 1), rounded down); zeros when there is none.
inline Percentiles percentiles(std::vector<double> samples_us) {
  if (samples_us.empty()) return {};
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    auto i = static_cast<std::size_t>(q * static_cast<double>(samples_us.size() - 1));
    return samples_us[i];
  };
  return {at(0.50), at(0.99)};
}

// The counters of a measurement paired with its baseline: p50_us, p99_us of
// `ours_us`; base_p50_us, base_p99_us of `baseline_us`; p50_ratio and
// p99_ratio (ours / baseline, 0 without a baseline).
inline void report_against_baseline(benchmark::State& state, std::vector<double> ours_us,
                                    std::vector<double> baseline_us) {
  const Percentiles p = percentiles(std::move(ours_us));
  const Percentiles b = percentiles(std::move(baseline_us));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
  state.counters["base_p50_us"] = b.p50_us;
  state.counters["base_p99_us"] = b.p99_us;
  state.counters["p50_ratio"] = b.p50_us > 0 ? p.p50_us / b.p50_us : 0;
  state.counters["p99_ratio"] = b.p99_us > 0 ? p.p99_us / b.p99_us : 0;
}

}  // namespace bench
