// The extension routes on the real `pellixcore` binary in local mode over
// 200 extensions (one agent each, found through QUROUI_EXTENSIONS_PATH),
// each request paired with GET /health on the same server in the same run:
//
//   BM_ListAgents           GET /api/extensions/agents (200 items)
//   BM_ListAgentsToggling   the same while another client disables and
//                           enables one extension in a loop (each switch
//                           re-resolves every contribution under the
//                           registry's write lock)
//   BM_Asset1MiB            GET of a 1 MiB asset of one extension
//
// Counters: p50_us, p99_us of the route, base_p50_us, base_p99_us of
// /health, p50_ratio and p99_ratio (route / health). Figures come from the
// release build:
//   build/release/bench/extension_routes_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quroui::testkit::ServerProcess;

constexpr int kExtensions = 200;
constexpr std::size_t kAssetBytes = 1024 * 1024;

[[noreturn]] void fail_bench(const std::string& what) {
  std::fprintf(stderr, "extension_routes_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& bench_scratch() {
  static const quroui::testkit::TempDir dir("quroui_extension_routes_bench");
  return dir;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// 200 extension directories, the first with the 1 MiB asset.
fs::path write_extensions() {
  const fs::path scan = bench_scratch() / "extensions";
  for (int i = 0; i < kExtensions; ++i) {
    const fs::path dir = scan / fmt::format("ext-{:03}", i);
    fs::create_directories(dir / "img");
    std::ofstream(dir / "quro-extension.json") << fmt::format(
        R"({{"name":"ext-{:03}","version":"1.0.0","contributes":{{"agents":[{{"id":"agent-{:03}","name":"Agent {}","icon":"img/logo.png","models":["m1","m2"],"prompts":["p"]}}]}}}})",
        i, i, i);
  }
  std::ofstream(scan / "ext-000" / "img" / "big.png", std::ios::binary)
      << std::string(kAssetBytes, 'x');
  return scan;
}

class ExtensionServer {
 public:
  ExtensionServer() : server_(PELLIXCORE_BINARY, arguments(), "extension_routes_bench") {
    auto agents = server_.request("GET", "/api/extensions/agents");
    if (agents.status != 200 || agents.body.find("agent-199") == std::string::npos) {
      fail_bench("the 200 extensions did not load: " + agents.body.substr(0, 200));
    }
  }

  double timed_get(const std::string& target, std::size_t min_body) const {
    const auto start = Clock::now();
    auto answer = server_.request("GET", target);
    const double us = micros_since(start);
    if (answer.status != 200 || answer.body.size() < min_body) {
      fail_bench(fmt::format("GET {} answered {}", target, answer.status));
    }
    return us;
  }

  void post(const std::string& target, const std::string& body) const {
    auto answer = server_.request("POST", target, {{"Content-Type", "application/json"}}, body);
    if (answer.status != 200) fail_bench(fmt::format("POST {} answered {}", target, answer.status));
  }

 private:
  static std::vector<std::string> arguments() {
    const fs::path scan = write_extensions();
    ::setenv("QUROUI_EXTENSIONS_PATH", scan.c_str(), 1);
    const fs::path data = bench_scratch() / "data";
    fs::create_directories(data);
    return ServerProcess::local_arguments(
        data, {"--managed-resources-mode", "bundled", "--log-level", "warn"});
  }

  bench::PellixcoreServer server_;
};

const ExtensionServer& extension_server() {
  static const ExtensionServer server;
  return server;
}

void measure_against_health(benchmark::State& state, const std::string& target,
                            std::size_t min_body) {
  const auto& server = extension_server();
  std::vector<double> ours;
  std::vector<double> health;
  for (auto _ : state) {
    ours.push_back(server.timed_get(target, min_body));
    health.push_back(server.timed_get("/health", 1));
  }
  bench::report_against_baseline(state, std::move(ours), std::move(health));
}

void BM_ListAgents(benchmark::State& state) {
  measure_against_health(state, "/api/extensions/agents", 1000);
}
BENCHMARK(BM_ListAgents)->UseRealTime();

void BM_ListAgentsToggling(benchmark::State& state) {
  const auto& server = extension_server();
  std::atomic<bool> stop{false};
  std::jthread toggler([&] {
    while (!stop.load()) {
      server.post("/api/extensions/disable", R"({"name":"ext-199"})");
      server.post("/api/extensions/enable", R"({"name":"ext-199"})");
    }
  });
  measure_against_health(state, "/api/extensions/agents", 1000);
  stop.store(true);
}
BENCHMARK(BM_ListAgentsToggling)->UseRealTime();

void BM_Asset1MiB(benchmark::State& state) {
  measure_against_health(state, "/api/extensions/ext-000/assets/img/big.png", kAssetBytes);
}
BENCHMARK(BM_Asset1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
