// What the server's allocator makes of large, legitimate requests: the
// `pellixcore` binary under load, built on the C library's allocator and
// run as it is (glibc), with its tunables for fewer arenas and an eager trim
// (glibc_tuned), and with jemalloc or mimalloc preloaded, beside the binary
// as shipped. Each server holds 40 conversations whose `extra` is just
// under the stored limit (small keys: the costliest shape to parse); eight
// clients list them all at once, four times over, then one client asks for
// /health many times.
//
//   start_MB     VmRSS with the conversations stored, before the lists
//   peak_MB      VmHWM during the lists
//   settled_MB   VmRSS 3 s after the lists ended: what stays held
//   lists_per_s  list answers per second over the eight clients
//   health_per_s /health answers per second, one client, a fresh
//                connection each (the ordinary request path)
//
// Ratios against glibc are printed at the end. Run from the release build:
// build/release/bench/memory_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "smoke.h"
#include "support/json_documents.h"
#include "support/process_memory.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using quroui::testkit::ServerProcess;
using quroui::testkit::TempDir;

constexpr const char* kJemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
constexpr const char* kMimalloc = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2";

struct Arm {
  const char* name;
  const char* binary;
  std::vector<std::string> environment;
  const char* needs;  // a library the arm preloads, or null
};

const Arm kArms[] = {
    {"glibc", PELLIXCORE_SYSTEM_MALLOC_BINARY, {}, nullptr},
    {"glibc_tuned",
     PELLIXCORE_SYSTEM_MALLOC_BINARY,
     {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=131072"},
     nullptr},
    {"jemalloc",
     PELLIXCORE_SYSTEM_MALLOC_BINARY,
     {std::string("LD_PRELOAD=") + kJemalloc},
     kJemalloc},
    {"mimalloc",
     PELLIXCORE_SYSTEM_MALLOC_BINARY,
     {std::string("LD_PRELOAD=") + kMimalloc},
     kMimalloc},
    {"shipped", PELLIXCORE_BINARY, {}, nullptr},
};

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

ServerProcess start_server(const Arm& arm, const std::filesystem::path& data) {
  std::vector<std::string> args = arm.environment;
  args.emplace_back(arm.binary);
  for (auto& a : ServerProcess::local_arguments(data, {"--managed-resources-mode", "bundled"})) {
    args.push_back(std::move(a));
  }
  return ServerProcess("/usr/bin/env", std::move(args));
}

bool wait_until_serving(ServerProcess& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.get("/api/conversations").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BM_LargeLists(benchmark::State& state) {
  const Arm& arm = kArms[state.range(0)];
  state.SetLabel(arm.name);
  if (arm.needs != nullptr && !std::filesystem::exists(arm.needs)) {
    state.SkipWithError("allocator library not installed");
    return;
  }
#ifdef QUROUI_SANITIZED
  // A sanitized server must load its runtime first; another allocator
  // cannot be preloaded ahead of it.
  if (arm.needs != nullptr) {
    state.SkipWithError("no preloaded allocator under the sanitizers");
    return;
  }
#endif
  const int conversations = bench::smoke_mode() ? 2 : 40;
  const int rounds = bench::smoke_mode() ? 1 : 4;
  const int health_requests = bench::smoke_mode() ? 10 : 2000;
  const std::string body = R"({"type":"acp","extra":)" +
                           quroui::testkit::object_of_small_keys(250'000, R"("backend":"claude")") +
                           "}";
  const quroui::testkit::HttpHeaders json = {{"Content-Type", "application/json"}};

  for (auto _ : state) {
    TempDir dir("pellixcore-memory-bench");
    auto server = start_server(arm, dir.path());
    if (!server.wait_for_announcement() || !wait_until_serving(server)) {
      state.SkipWithError("the server did not start");
      return;
    }
    for (int i = 0; i < conversations; ++i) {
      if (server.request("POST", "/api/conversations", json, body).status != 201) {
        state.SkipWithError("a conversation was refused");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(bench::smoke_mode() ? 0 : 1));
    const pid_t pid = server.pid();
    const std::int64_t start = quroui::testkit::process_memory_kib(pid, "VmRSS");
    quroui::testkit::reset_resident_peak(pid);

    const auto lists_began = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::thread> clients;
      for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] { server.get("/api/conversations?limit=100"); });
      }
      for (auto& client : clients) client.join();
    }
    const double list_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lists_began).count();
    const std::int64_t peak = quroui::testkit::process_memory_kib(pid, "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(bench::smoke_mode() ? 0 : 3));
    const std::int64_t settled = quroui::testkit::process_memory_kib(pid, "VmRSS");

    const auto health_began = std::chrono::steady_clock::now();
    for (int i = 0; i < health_requests; ++i) server.get("/health");
    const double health_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - health_began).count();

    state.counters["start_MB"] = mib(start);
    state.counters["peak_MB"] = mib(peak);
    state.counters["settled_MB"] = mib(settled);
    state.counters["lists_per_s"] = 8.0 * rounds / list_seconds;
    state.counters["health_per_s"] = health_requests / health_seconds;
    server.stop(SIGTERM);
  }
}
BENCHMARK(BM_LargeLists)
    ->DenseRange(0, std::size(kArms) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    const std::string glibc = "BM_LargeLists/0/iterations:1/real_time";
    for (std::size_t i = 1; i < std::size(kArms); ++i) {
      const std::string arm = "BM_LargeLists/" + std::to_string(i) + "/iterations:1/real_time";
      std::printf("%s:\n", kArms[i].name);
      r.print_ratio(arm, glibc, "peak_MB", "MB peak");
      r.print_ratio(arm, glibc, "settled_MB", "MB settled");
      r.print_ratio(arm, glibc, "lists_per_s", "lists/s");
      r.print_ratio(arm, glibc, "health_per_s", "health/s");
    }
  });
}
