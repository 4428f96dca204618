// The latency figures of the benchmarks that time each operation themselves
// and report percentiles as counters.
//
//   std::vector<double> samples_us;  // one per operation
//   const bench::Percentiles p = bench::percentiles(std::move(samples_us));
//   state.counters["p99_us"] = p.p99_us;
#pragma once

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

}  // namespace bench
