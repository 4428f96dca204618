// Time from process start to the port announcement line, on a new and on an
// existing data directory, against spawning /bin/true (the baseline: what any
// process start costs here), plus the resident memory of the idle server.
//
// Run from the release build: build/release/bench/startup_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using quroui::testkit::ChildProcess;
using quroui::testkit::ServerProcess;
using quroui::testkit::TempDir;

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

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
    rss = rss_kib(server.pid());
    server.stop(SIGTERM);
    state.ResumeTiming();
  }
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_StartToAnnouncement_ExistingDataDir)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
