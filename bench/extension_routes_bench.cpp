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
//   BM_Asset300MiBThrice    three downloads, one after the other, of a
//                           300 MiB asset from a server of its own (one
//                           extension, the file made in a scratch folder
//                           that is removed when the benchmark ends)
//
// Counters of the first three: p50_us, p99_us of the route, base_p50_us,
// base_p99_us of /health, p50_ratio and p99_ratio (route / health). Of the
// last: start_MB (the server's VmRSS before the downloads), peak_MB (its
// VmHWM during them), served_MB, and growth_ratio = (peak - start) /
// served. Figures come from the release build:
//   build/release/bench/extension_routes_bench --benchmark_min_time=2
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "support/process_memory.h"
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

constexpr std::size_t kLargeAssetBytes = 300u * 1024 * 1024;

// GET `target` on a fresh connection, the body counted and dropped as it
// comes (a 300 MiB body is never held by the client): the bytes after the
// head, or the run ends when the answer is not a 200.
std::size_t download_discarding(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail_bench("cannot connect for the download");
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    fail_bench("cannot send the download request");
  }
  std::string head;
  bool in_body = false;
  std::size_t body = 0;
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<std::size_t>(n);
      continue;
    }
    head.append(block.data(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    body = head.size() - end - 4;
    head.resize(end);
  }
  ::close(fd);
  if (!head.starts_with("HTTP/1.1 200")) fail_bench("the download answered: " + head);
  return body;
}

void BM_Asset300MiBThrice(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const quroui::testkit::TempDir scratch("quroui_extension_large_asset_bench");
    const fs::path ext = scratch / "extensions" / "large";
    fs::create_directories(ext / "media");
    std::ofstream(ext / "quro-extension.json")
        << R"({"name":"large","version":"1.0.0","contributes":{}})";
    {
      std::ofstream out(ext / "media" / "film.bin", std::ios::binary);
      const std::string block(1 << 20, 'x');
      for (std::size_t i = 0; i < kLargeAssetBytes / block.size(); ++i) out << block;
    }
    ::setenv("QUROUI_EXTENSIONS_PATH", (scratch / "extensions").c_str(), 1);
    fs::create_directories(scratch / "data");
    bench::PellixcoreServer server(
        PELLIXCORE_BINARY,
        ServerProcess::local_arguments(
            scratch / "data", {"--managed-resources-mode", "bundled", "--log-level", "warn"}),
        "extension_routes_bench");
    if (server.request("GET", "/health").status != 200) fail_bench("the server did not answer");
    const std::int64_t start_kib = quroui::testkit::process_memory_kib(server.pid(), "VmRSS");
    if (!quroui::testkit::reset_resident_peak(server.pid())) fail_bench("cannot reset VmHWM");
    state.ResumeTiming();

    std::size_t served = 0;
    for (int i = 0; i < 3; ++i) {
      served += download_discarding(server.port(), "/api/extensions/large/assets/media/film.bin");
    }

    state.PauseTiming();
    const std::int64_t peak_kib = quroui::testkit::process_memory_kib(server.pid(), "VmHWM");
    if (served != 3 * kLargeAssetBytes) fail_bench(fmt::format("served {} bytes", served));
    const double mib = 1024.0 * 1024.0;
    state.counters["start_MB"] = static_cast<double>(start_kib) / 1024.0;
    state.counters["peak_MB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["served_MB"] = static_cast<double>(served) / mib;
    state.counters["growth_ratio"] =
        static_cast<double>(peak_kib - start_kib) * 1024.0 / static_cast<double>(served);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Asset300MiBThrice)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
