// What stored history and old logs cost a start, the real binary timed
// from exec to its first answers, alternating in one run with the
// baseline start:
//
//   BM_FirstAnswerWithHistory   a data directory holding 500,000 finished
//                               messages against a small one (the same
//                               schema, 10 messages): first 200 of
//                               /api/conversations. Goal: within 1.5x.
//   BM_FirstHealthWithOldLogs   a log folder with 730 daily files of
//                               earlier runs (a year of both logs, left
//                               0644) against an empty one: first 200 of
//                               /health. Goal: within 1.2x.
//
// Run from the release build: build/release/bench/startup_history_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "raw_sqlite.h"
#include "smoke.h"
#include "support/scoped_env.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quroui::testkit::ServerProcess;
using quroui::testkit::TempDir;

ServerProcess start_server(const fs::path& data) {
  return ServerProcess(PELLIXCORE_BINARY, ServerProcess::local_arguments(
                                              data, {"--managed-resources-mode", "bundled"}));
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds from exec to the first 200 of `target`.
double first_answer_ms(benchmark::State& state, const fs::path& data, const std::string& target) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto server = start_server(data);
  if (!server.wait_for_announcement()) state.SkipWithError("no announcement");
  while (server.get(target).status != 200) {
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  state.PauseTiming();
  server.stop(SIGTERM);
  state.ResumeTiming();
  return ms;
}

// A data directory a server has made, with `messages` finished assistant
// rows over 100 conversations.
void make_data_dir(const fs::path& data, int messages) {
  {
    auto warm = start_server(data);
    warm.wait_for_announcement();
    warm.stop(SIGTERM);
  }
  bench::RawConnection raw(data / "pellix-backend.db");
  raw.exec("BEGIN");
  bench::Statement conversation(
      raw.get(),
      "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
      "updated_at) VALUES (?, 'system_default_user', 'Chat', 'acp', '{}', 'finished', 1, 1)");
  for (int i = 0; i < 100; ++i) conversation.bind(fmt::format("conv-{:03}", i)).row();
  bench::Statement message(raw.get(),
                           "INSERT INTO messages (id, conversation_id, msg_id, type, content, "
                           "position, status, hidden, created_at) "
                           "VALUES (?, ?, ?, 'text', ?, 'left', 'finish', 0, ?)");
  const std::string content =
      R"({"content":"an answer of a few sentences, as stored after its turn ended"})";
  for (int i = 0; i < messages; ++i) {
    message
        .bind(fmt::format("{:08x}", i), fmt::format("conv-{:03}", i % 100), fmt::format("m{}", i),
              std::string_view(content), std::int64_t{i})
        .row();
  }
  raw.exec("COMMIT");
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void BM_FirstAnswerWithHistory(benchmark::State& state) {
  quroui::testkit::ScopedEnv shell("SHELL", "/bin/sh");
  TempDir small("pellixcore-bench-small");
  TempDir large("pellixcore-bench-large");
  make_data_dir(small.path(), 10);
  make_data_dir(large.path(), bench::smoke_mode() ? 1000 : 500'000);
  std::vector<double> small_ms;
  std::vector<double> large_ms;
  for (auto _ : state) {
    small_ms.push_back(first_answer_ms(state, small.path(), "/api/conversations"));
    large_ms.push_back(first_answer_ms(state, large.path(), "/api/conversations"));
  }
  state.counters["small_ms"] = median(small_ms);
  state.counters["500k_messages_ms"] = median(large_ms);
  state.counters["ratio_500k_to_small"] = median(large_ms) / median(small_ms);
}
BENCHMARK(BM_FirstAnswerWithHistory)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(15));

void BM_FirstHealthWithOldLogs(benchmark::State& state) {
  quroui::testkit::ScopedEnv shell("SHELL", "/bin/sh");
  TempDir none("pellixcore-bench-nologs");
  TempDir year("pellixcore-bench-logs");
  make_data_dir(none.path(), 10);
  make_data_dir(year.path(), 10);
  std::vector<fs::path> old_logs;
  for (int day = 0; day < 365; ++day) {
    const std::string date = fmt::format("2001-{:02}-{:02}", day / 28 + 1, day % 28 + 1);
    for (const char* suffix : {"pellixcore.log", "qurors.log"}) {
      old_logs.push_back(year.path() / "logs" / fmt::format("{}.{}", date, suffix));
    }
  }
  std::vector<double> none_ms;
  std::vector<double> year_ms;
  for (auto _ : state) {
    state.PauseTiming();
    // As an earlier version left them: each one to be made private again.
    // Written afresh each time: a start removes logs past their keeping.
    for (const auto& file : old_logs) {
      std::ofstream(file) << R"({"message":"an earlier day"})" << '\n';
      fs::permissions(file, fs::perms(0644));
    }
    state.ResumeTiming();
    none_ms.push_back(first_answer_ms(state, none.path(), "/health"));
    year_ms.push_back(first_answer_ms(state, year.path(), "/health"));
  }
  state.counters["no_old_logs_ms"] = median(none_ms);
  state.counters["730_old_logs_ms"] = median(year_ms);
  state.counters["ratio_730_to_none"] = median(year_ms) / median(none_ms);
}
BENCHMARK(BM_FirstHealthWithOldLogs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(30));

}  // namespace

BENCHMARK_MAIN();
