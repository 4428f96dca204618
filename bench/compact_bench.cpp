// Tool-output compaction as the engine's turn loop applies it to a tool
// result: compact_output at level full, then compact_output_toon, on three
// generated results of about 100 KB (a coloured build log with redrawn
// progress lines, 10,000 similar lines, a spaced JSON array of records),
// against a bare line split and copy of the same bytes in the same run.
//
//   build/release/bench/compact_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quro_compact/compact.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kResultBytes = 100 * 1024;

// A build log: coloured level tags, timestamps, and every few lines a
// progress bar redrawn with carriage returns, some lines with trailing
// blanks and a blank run now and then.
std::string ansi_log() {
  std::string out;
  for (std::size_t i = 0; out.size() < kResultBytes; ++i) {
    char line[160];
    const char* level = i % 7 == 0 ? "\x1b[33mWARN\x1b[0m" : "\x1b[32mINFO\x1b[0m";
    std::snprintf(line, sizeof line, "\x1b[2m12:%02zu:%02zu\x1b[0m %s compiling unit_%zu.cpp  \n",
                  i / 60 % 60, i % 60, level, i);
    out += line;
    if (i % 5 == 0) {
      for (int pct = 0; pct <= 100; pct += 20) {
        std::snprintf(line, sizeof line, "\x1b[36m[%-10.*s]\x1b[0m %3d%%\r", pct / 10, "##########",
                      pct);
        out += line;
      }
      out += "\n";
    }
    if (i % 23 == 0) out += "\n\n\n";
  }
  return out;
}

// 10,000 lines that differ only in their counter.
std::string similar_lines() {
  std::string out;
  for (std::size_t i = 0; out.size() < kResultBytes; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "row %05zu\n", i);
    out += line;
  }
  return out;
}

// A JSON array of flat records, one spaced record per line, as a listing
// tool prints it.
std::string json_records() {
  std::string out = "Found these files:\n[";
  for (std::size_t i = 0; out.size() < kResultBytes; ++i) {
    char record[256];
    std::snprintf(record, sizeof record,
                  "%s{\"path\": \"src/module_%zu/file_%zu.cpp\", \"size\": %zu, "
                  "\"kind\": \"%s\", \"note\": \"%s\"}",
                  i == 0 ? "" : ",\n ", i / 10, i, 1000 + i * 37, i % 3 ? "file" : "symlink",
                  i % 4 ? "ok" : "large, binary");
    out += record;
  }
  out += "]\n";
  return out;
}

struct GeneratedResult {
  const char* name;
  std::string text;
};

std::vector<GeneratedResult>& results() {
  static std::vector<GeneratedResult> all = {
      {"ansi_log", ansi_log()},
      {"similar_lines", similar_lines()},
      {"json_records", json_records()},
  };
  return all;
}

std::string compact(std::string_view text) {
  return quro::compact::compact_output_toon(
      quro::compact::compact_output(text, quro::compact::CompactionLevel::Full));
}

// The baseline: find every line and copy it into a new text.
std::string bare_split_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (start > 0) out.push_back('\n');
    if (end == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, end - start));
    start = end + 1;
  }
}

void run(benchmark::State& state, const std::string& text, std::string (*step)(std::string_view)) {
  std::string out;
  for (auto _ : state) {
    out = step(text);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.empty()) state.SkipWithError("nothing came out");
  state.counters["MB_per_second"] = benchmark::Counter(
      static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["in_bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(out.size());
}

void register_all() {
  for (const auto& result : results()) {
    benchmark::RegisterBenchmark(
        (std::string("BM_CompactFullToon/") + result.name).c_str(),
        [&text = result.text](benchmark::State& state) { run(state, text, compact); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        (std::string("BM_BareSplitCopy/") + result.name).c_str(),
        [&text = result.text](benchmark::State& state) { run(state, text, bare_split_copy); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

void print_ratios(const bench::RatioReporter& reporter) {
  std::printf("Compaction (full, then TOON) against a bare line split and copy:\n");
  for (const auto& result : results()) {
    const std::string ours = std::string("BM_CompactFullToon/") + result.name + "/real_time";
    const std::string bare = std::string("BM_BareSplitCopy/") + result.name + "/real_time";
    const auto a = reporter.mean(ours, "MB_per_second");
    const auto b = reporter.mean(bare, "MB_per_second");
    const auto in = reporter.mean(ours, "in_bytes");
    const auto out = reporter.mean(ours, "out_bytes");
    if (!a || !b || !in || !out) continue;
    std::printf("%-14s %8.1f MB/s vs %8.1f MB/s bare = %.4fx; %6.0f -> %6.0f bytes (%.1f%%)\n",
                result.name, *a, *b, *a / *b, *in, *out, 100.0 * *out / *in);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return bench::run_with_ratios(argc, argv, print_ratios);
}
