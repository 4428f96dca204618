// Time from process start to the port announcement line, on a new and on an
// existing data directory, against spawning /bin/true (the baseline: what any
// process start costs here), plus the resident memory of the idle server.
// StartWithLoginShell compares a start whose PATH repair runs the user's
// login shell (SHELL=/bin/bash, a profile that extends PATH) with one where
// SHELL is unset, alternating the two in one run: the time to the
// announcement and to the first answer of /health, and their ratios.
//
// Run from the release build: build/release/bench/startup_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "smoke.h"
#include "support/child_process.h"
#include "support/process_memory.h"
#include "support/scoped_env.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using quroui::testkit::ChildProcess;
using quroui::testkit::ServerProcess;
using quroui::testkit::TempDir;

ServerProcess start_server(const std::filesystem::path& data) {
  // Mode bundled with nothing shipped: the background preparation that
  // follows the announcement ends at once instead of downloading.
  return ServerProcess(PELLIXCORE_BINARY, ServerProcess::local_arguments(
                                              data, {"--managed-resources-mode", "bundled"}));
}

void BM_Baseline_SpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    ChildProcess c({"/bin/true"}, {.stderr_path = "/dev/null"});
    c.wait(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_Baseline_SpawnTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartToAnnouncement_NewDataDir(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<TempDir> dir;
    dir.emplace("pellixcore-bench");
    state.ResumeTiming();
    auto server = start_server(dir->path());
    if (!server.wait_for_announcement()) state.SkipWithError("no announcement");
    state.PauseTiming();
    server.stop(SIGTERM);
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToAnnouncement_NewDataDir)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartToAnnouncement_ExistingDataDir(benchmark::State& state) {
  TempDir dir("pellixcore-bench");
  {
    auto warm = start_server(dir.path());
    warm.wait_for_announcement();
    warm.stop(SIGTERM);
  }
  long rss = 0;
  for (auto _ : state) {
    auto server = start_server(dir.path());
    if (!server.wait_for_announcement()) state.SkipWithError("no announcement");
    state.PauseTiming();
    // Idle resident memory once start-up has settled.
    ::usleep(300 * 1000);
    rss = quroui::testkit::process_memory_kib(server.pid(), "VmRSS");
    server.stop(SIGTERM);
    state.ResumeTiming();
  }
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_StartToAnnouncement_ExistingDataDir)->UseRealTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_StartWithLoginShell(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  using quroui::testkit::ScopedEnv;
  TempDir dir("pellixcore-bench");
  TempDir home("pellixcore-bench-home");
  std::ofstream(home.path() / ".bash_profile") << "export PATH=\"$HOME/bin:$PATH\"\n";
  {
    auto warm = start_server(dir.path());
    warm.wait_for_announcement();
    warm.stop(SIGTERM);
  }
  ScopedEnv home_env("HOME", home.path().string());
  std::vector<double> announce_ms[2];
  std::vector<double> health_ms[2];
  for (auto _ : state) {
    for (int login = 0; login < 2; ++login) {
      ScopedEnv shell("SHELL", login ? std::optional<std::string>("/bin/bash") : std::nullopt);
      const auto start = Clock::now();
      auto server = start_server(dir.path());
      if (!server.wait_for_announcement()) state.SkipWithError("no announcement");
      const auto announced = Clock::now();
      while (server.get("/health").status != 200) {
      }
      const auto answered = Clock::now();
      announce_ms[login].push_back(
          std::chrono::duration<double, std::milli>(announced - start).count());
      health_ms[login].push_back(
          std::chrono::duration<double, std::milli>(answered - start).count());
      state.PauseTiming();
      server.stop(SIGTERM);
      state.ResumeTiming();
    }
  }
  const double none_announce = median(announce_ms[0]);
  const double login_announce = median(announce_ms[1]);
  const double none_health = median(health_ms[0]);
  const double login_health = median(health_ms[1]);
  state.counters["announce_ms_no_shell"] = none_announce;
  state.counters["announce_ms_login_shell"] = login_announce;
  state.counters["health_ms_no_shell"] = none_health;
  state.counters["health_ms_login_shell"] = login_health;
  state.counters["announce_ratio"] = none_announce > 0 ? login_announce / none_announce : 0;
  state.counters["health_ratio"] = none_health > 0 ? login_health / none_health : 0;
}
BENCHMARK(BM_StartWithLoginShell)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(10));

}  // namespace

BENCHMARK_MAIN();
