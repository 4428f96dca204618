// Time from process start to the port announcement line, on a new and on an
// existing data directory, against spawning /bin/true (the baseline: what any
// process start costs here), plus the resident memory of the idle server.
// StartWithLoginShell compares a start whose login shell is slow
// (SHELL=/bin/bash, a profile that sleeps a second) with one under /bin/sh
// and both with /bin/true, alternating in one run: the time to the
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

// The value below which `fraction` of `values` lie (0.5: the median).
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Milliseconds from spawning `argv` to its exit.
double timed_run(const std::vector<std::string>& argv) {
  using Clock = std::chrono::steady_clock;
  const auto spawned = Clock::now();
  ChildProcess c(argv, {.stderr_path = "/dev/null"});
  c.wait(std::chrono::seconds(10));
  return std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
}

// One start on the existing data directory: milliseconds to the
// announcement and to the first answer of /health.
struct StartTimes {
  double announce_ms = 0;
  double health_ms = 0;
};

StartTimes timed_start(benchmark::State& state, const std::filesystem::path& data) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto server = start_server(data);
  if (!server.wait_for_announcement()) state.SkipWithError("no announcement");
  const auto announced = Clock::now();
  while (server.get("/health").status != 200) {
  }
  const auto answered = Clock::now();
  state.PauseTiming();
  server.stop(SIGTERM);
  state.ResumeTiming();
  return {std::chrono::duration<double, std::milli>(announced - start).count(),
          std::chrono::duration<double, std::milli>(answered - start).count()};
}

// The same start three ways, alternating in one run: SHELL=/bin/bash whose
// login profile sleeps a second before it extends PATH (a heavy nvm or
// conda set-up), SHELL=/bin/sh, and, as the baseline of any process start
// here, /bin/true. The login shell must not hold the start up: the bash
// start's first /health comes within 1.3x of the sh start's, and the sh
// start's within 25x of /bin/true.
void BM_StartWithLoginShell(benchmark::State& state) {
  using quroui::testkit::ScopedEnv;
  TempDir dir("pellixcore-bench");
  TempDir home("pellixcore-bench-home");
  std::ofstream(home.path() / ".bash_profile") << "sleep 1\nexport PATH=\"$HOME/bin:$PATH\"\n";
  std::ofstream(home.path() / ".profile") << "export PATH=\"$HOME/bin:$PATH\"\n";
  ScopedEnv home_env("HOME", home.path().string());
  {
    ScopedEnv shell("SHELL", "/bin/sh");
    auto warm = start_server(dir.path());
    warm.wait_for_announcement();
    warm.stop(SIGTERM);
  }
  std::vector<double> true_ms;
  std::vector<double> announce_ms[2];
  std::vector<double> health_ms[2];
  for (auto _ : state) {
    true_ms.push_back(timed_run({"/bin/true"}));
    for (int bash = 0; bash < 2; ++bash) {
      ScopedEnv shell("SHELL", bash ? "/bin/bash" : "/bin/sh");
      const StartTimes times = timed_start(state, dir.path());
      announce_ms[bash].push_back(times.announce_ms);
      health_ms[bash].push_back(times.health_ms);
    }
  }
  const double baseline = median(true_ms);
  const double sh_health = median(health_ms[0]);
  const double bash_health = median(health_ms[1]);
  state.counters["true_ms"] = baseline;
  state.counters["announce_ms_sh"] = median(announce_ms[0]);
  state.counters["announce_ms_bash_slow_profile"] = median(announce_ms[1]);
  state.counters["health_ms_sh"] = sh_health;
  state.counters["health_ms_bash_slow_profile"] = bash_health;
  state.counters["health_ratio_bash_to_sh"] = sh_health > 0 ? bash_health / sh_health : 0;
  state.counters["health_ratio_sh_to_true"] = baseline > 0 ? sh_health / baseline : 0;
}
BENCHMARK(BM_StartWithLoginShell)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(10));

// Exec -> first /health 200 on an existing and on a fresh data directory,
// against /bin/true and `pellixcore --version`, alternating in one run
// under SHELL=/bin/sh.
void BM_StartToFirstHealth(benchmark::State& state) {
  using quroui::testkit::ScopedEnv;
  ScopedEnv shell("SHELL", "/bin/sh");
  TempDir existing("pellixcore-bench");
  {
    auto warm = start_server(existing.path());
    warm.wait_for_announcement();
    warm.stop(SIGTERM);
  }
  std::vector<double> true_ms;
  std::vector<double> version_ms;
  std::vector<double> announce_ms[2];
  std::vector<double> health_ms[2];
  for (auto _ : state) {
    true_ms.push_back(timed_run({"/bin/true"}));
    version_ms.push_back(timed_run({PELLIXCORE_BINARY, "--version"}));
    for (int fresh = 0; fresh < 2; ++fresh) {
      std::optional<TempDir> fresh_dir;
      if (fresh) fresh_dir.emplace("pellixcore-bench");
      const StartTimes times = timed_start(state, fresh ? fresh_dir->path() : existing.path());
      announce_ms[fresh].push_back(times.announce_ms);
      health_ms[fresh].push_back(times.health_ms);
      state.PauseTiming();
      fresh_dir.reset();
      state.ResumeTiming();
    }
  }
  const double baseline = median(true_ms);
  auto report = [&](const std::string& name, const std::vector<double>& values) {
    state.counters[name + "_ms"] = median(values);
    state.counters[name + "_p10_ms"] = percentile(values, 0.1);
    state.counters[name + "_p90_ms"] = percentile(values, 0.9);
    if (baseline > 0) state.counters[name + "_x_true"] = median(values) / baseline;
  };
  state.counters["true_ms"] = baseline;
  report("version", version_ms);
  report("announce_existing", announce_ms[0]);
  report("health_existing", health_ms[0]);
  report("announce_fresh", announce_ms[1]);
  report("health_fresh", health_ms[1]);
}
BENCHMARK(BM_StartToFirstHealth)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(30));

}  // namespace

BENCHMARK_MAIN();
