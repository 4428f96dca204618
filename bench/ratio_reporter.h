// The console reporter of the benchmarks that compare against a baseline
// measured in the same run: it keeps the mean of every counter of every run
// (across repetitions) so that main() can print ratios once all runs are
// done.
//
//   bench::RatioReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   reporter.print_ratio("BM_Ours/10/real_time", "BM_Baseline/10/real_time",
//                        "items_per_second", "events/s");
//
// Or the whole main() of such a benchmark:
//
//   int main(int argc, char** argv) {
//     return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
//       r.print_ratio(...);
//     });
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      for (const auto& [name, counter] : run.counters) {
        auto& [total, count] = sums_[run.benchmark_name()][name];
        total += counter.value;
        ++count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The mean of `counter` over the repetitions of `run`, if it ran.
  std::optional<double> mean(const std::string& run, const std::string& counter) const {
    auto r = sums_.find(run);
    if (r == sums_.end()) return std::nullopt;
    auto c = r->second.find(counter);
    if (c == r->second.end() || c->second.second == 0) return std::nullopt;
    return c->second.first / c->second.second;
  }

  // One line: `name`'s mean `counter` and its ratio to `baseline`'s; nothing
  // when either did not run.
  void print_ratio(const std::string& name, const std::string& baseline, const std::string& counter,
                   const char* unit) const {
    auto a = mean(name, counter);
    auto b = mean(baseline, counter);
    if (!a || !b) return;
    std::printf("%-36s %12.0f %s = %6.2fx baseline (%12.0f)\n", name.c_str(), *a, unit, *a / *b,
                *b);
  }

 private:
  // run name -> counter name -> (sum, count)
  std::map<std::string, std::map<std::string, std::pair<double, int>>> sums_;
};

// Runs the benchmarks the command line selects through a RatioReporter,
// then `print_ratios(reporter)`; 1 for an unknown argument, else 0.
template <class PrintRatios>
int run_with_ratios(int argc, char** argv, PrintRatios&& print_ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  print_ratios(static_cast<const RatioReporter&>(reporter));
  return 0;
}

}  // namespace bench
