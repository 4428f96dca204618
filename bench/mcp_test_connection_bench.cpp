// The MCP connection test on the real `pellixcore` binary in local mode:
// POST /api/mcp/test-connection with the "id" of a stored stdio server that
// runs bench/mcp_loopback_responder, so each test spawns the responder,
// runs the handshake (initialize, the initialized notification,
// tools/list), kills its process group, reaps it and stores the outcome on
// the row. Each iteration pairs it with a bare baseline in the same run:
// posix_spawn(3) of the same responder with two pipes, the same three
// lines written and the two answers read, then SIGKILL and waitpid(2).
//
// Every answer must be 200 with "success" true; a run that gets anything
// else stops with the answer instead of timing an error page.
//
// Counters: p50_us, p99_us (the server), base_p50_us, base_p99_us (the
// baseline), p50_ratio, p99_ratio, tests_per_s, base_tests_per_s and
// tests_per_s_ratio (server / baseline). Figures come from the release
// build:
//   build/release/bench/mcp_test_connection_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void mcp_bench_fail(const std::string& what) {
  std::fprintf(stderr, "mcp_test_connection_bench: %s\n", what.c_str());
  std::abort();
}

double mcp_bench_elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

class McpBenchServer {
 public:
  McpBenchServer()
      : dir_("quroui_mcp_test_connection_bench"),
        process_(PELLIXCORE_BINARY,
                 quroui::testkit::ServerProcess::local_arguments(
                     dir_.path() / "server", {"--managed-resources-mode", "bundled"}),
                 "mcp_test_connection_bench") {
    const nlohmann::json entry = {
        {"name", "loopback"},
        {"transport", {{"type", "stdio"}, {"command", MCP_LOOPBACK_RESPONDER}}}};
    auto added = process_.request("POST", "/api/mcp/servers",
                                  {{"Content-Type", "application/json"}}, entry.dump());
    if (added.status != 200) mcp_bench_fail("adding the server answered " + added.body);
    id_ = nlohmann::json::parse(added.body)["data"]["id"];
    body_ = nlohmann::json{{"name", "loopback"},
                           {"id", id_},
                           {"transport", {{"type", "stdio"}, {"command", MCP_LOOPBACK_RESPONDER}}}}
                .dump();
  }

  void test_connection() {
    auto answer = process_.request("POST", "/api/mcp/test-connection",
                                   {{"Content-Type", "application/json"}}, body_);
    if (answer.status != 200 || answer.body.find(R"("success":true)") == std::string::npos) {
      mcp_bench_fail(fmt::format("test-connection answered {}: {}", answer.status,
                                 answer.body.substr(0, 400)));
    }
  }

 private:
  quroui::testkit::TempDir dir_;
  bench::PellixcoreServer process_;
  std::string id_;
  std::string body_;
};

McpBenchServer& mcp_bench_server() {
  static McpBenchServer instance;
  return instance;
}

// Reads lines from `fd` until one holds `needle`.
void mcp_bench_read_until(int fd, std::string& pending, std::string_view needle) {
  for (;;) {
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const bool found = std::string_view(pending).substr(0, nl).find(needle) != std::string::npos;
      pending.erase(0, nl + 1);
      if (found) return;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) mcp_bench_fail("the responder's output ended");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void mcp_bench_write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) mcp_bench_fail("writing to the responder failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The baseline: the same child, the same three messages, the same kill.
void mcp_bench_bare_test() {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    mcp_bench_fail("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string program = MCP_LOOPBACK_RESPONDER;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) mcp_bench_fail("posix_spawn failed");

  std::string pending;
  mcp_bench_write_all(
      to_child[1],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"quroui-mcp-test","version":"1.0.0"},"protocolVersion":"2024-11-05"}})"
      "\n");
  mcp_bench_read_until(from_child[0], pending, R"("id":1)");
  mcp_bench_write_all(to_child[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                   "\n");
  mcp_bench_write_all(to_child[1], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                   "\n");
  mcp_bench_read_until(from_child[0], pending, R"("id":2)");
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(to_child[1]);
  ::close(from_child[0]);
}

void BM_TestConnectionStdio(benchmark::State& state) {
  McpBenchServer& server = mcp_bench_server();
  std::vector<double> ours_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto start = Clock::now();
    server.test_connection();
    ours_us.push_back(mcp_bench_elapsed_us(start));
    start = Clock::now();
    mcp_bench_bare_test();
    bare_us.push_back(mcp_bench_elapsed_us(start));
  }
  double ours_total = 0;
  double bare_total = 0;
  for (double us : ours_us) ours_total += us;
  for (double us : bare_us) bare_total += us;
  const double ours_rate =
      ours_total > 0 ? 1e6 * static_cast<double>(ours_us.size()) / ours_total : 0;
  const double bare_rate =
      bare_total > 0 ? 1e6 * static_cast<double>(bare_us.size()) / bare_total : 0;
  bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
  state.counters["tests_per_s"] = ours_rate;
  state.counters["base_tests_per_s"] = bare_rate;
  state.counters["tests_per_s_ratio"] = bare_rate > 0 ? ours_rate / bare_rate : 0;
}

BENCHMARK(BM_TestConnectionStdio)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
