// Start-up cost of the database: creating and migrating a fresh database,
// and reopening an existing one (lock, pool, schema checks, bookkeeping
// checks, seed), each against a bare sqlite3_open + PRAGMA journal_mode=WAL
// of the same kind of file measured in the same run. After the runs the
// ratios are printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/log.h"
#include "quroui_db/database.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory for the whole run.
const fs::path& scratch() {
  static const quroui::testkit::TempDir dir("quroui_db_bench");
  return dir.path();
}

void remove_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".migrate.lock"}) {
    std::error_code ec;
    fs::remove(path.string() + suffix, ec);
  }
}

void bare_open_wal(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_close(db);
}

void BM_CreateAndMigrate(benchmark::State& state) {
  const fs::path path = scratch() / "fresh.db";
  for (auto _ : state) {
    {
      auto db = quroui::db::init_database_staged_sync(path);
      if (!db) {
        state.SkipWithError(db.error().message().c_str());
        break;
      }
      db->close_sync();
    }
    state.PauseTiming();
    remove_database(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateAndMigrate)->Unit(benchmark::kMillisecond);

void BM_Baseline_CreateWal(benchmark::State& state) {
  const fs::path path = scratch() / "bare-fresh.db";
  for (auto _ : state) {
    bare_open_wal(path);
    state.PauseTiming();
    remove_database(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Baseline_CreateWal)->Unit(benchmark::kMillisecond);

void BM_Reopen(benchmark::State& state) {
  const fs::path path = scratch() / "existing.db";
  if (auto first = quroui::db::init_database_staged_sync(path); first) first->close_sync();
  for (auto _ : state) {
    auto db = quroui::db::init_database_staged_sync(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    db->close_sync();
  }
}
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond);

void BM_Baseline_ReopenWal(benchmark::State& state) {
  // The same migrated file, opened bare.
  const fs::path path = scratch() / "existing.db";
  if (!fs::exists(path)) {
    if (auto first = quroui::db::init_database_staged_sync(path); first) first->close_sync();
  }
  for (auto _ : state) bare_open_wal(path);
}
BENCHMARK(BM_Baseline_ReopenWal)->Unit(benchmark::kMillisecond);

// Keeps the mean time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        auto& [total, count] = times_[run.benchmark_name()];
        total += run.real_accumulated_time / static_cast<double>(run.iterations);
        ++count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const std::string& name, const std::string& baseline) const {
    auto a = times_.find(name);
    auto b = times_.find(baseline);
    if (a == times_.end() || b == times_.end()) return;
    const double ta = a->second.first / a->second.second;
    const double tb = b->second.first / b->second.second;
    std::printf("%-22s %8.3f ms  = %6.1fx %s (%.3f ms)\n", name.c_str(), ta * 1e3, ta / tb,
                baseline.c_str(), tb * 1e3);
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Start-up logs a line per migration; the console would dominate.
  base::logger("quroui_db::database")->set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.print_ratio("BM_CreateAndMigrate", "BM_Baseline_CreateWal");
  reporter.print_ratio("BM_Reopen", "BM_Baseline_ReopenWal");
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
