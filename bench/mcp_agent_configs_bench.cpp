// GET /api/mcp/agent-configs on the real `pellixcore` binary in local mode
// over six agent sources of 500 servers each: fake `claude`, `gemini`,
// `qwen` and `codex` programs first on PATH that print their lists from a
// prepared file, CodeBuddy's mcp.json and OpenCode's opencode.json (with
// comments) in a scratch HOME and XDG_CONFIG_HOME. Each scan is paired in
// the same iteration with a bare baseline in this process: posix_spawn(3)
// of the same four programs with their list arguments, their output read
// whole from a pipe and waited for, then both files read(2) whole. The gap
// is what the scan adds: the lookups, the process groups and time limits,
// the parsing of 3,000 entries and the JSON answer.
//
// Counters: p50_us, p99_us of the server; base_p50_us, base_p99_us of the
// baseline; p50_ratio, p99_ratio (server / baseline). Figures come from the
// release build:
//   build/release/bench/mcp_agent_configs_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kServersPerSource = 500;
constexpr std::size_t kSources = 7;  // six tools and the catalogue itself

[[noreturn]] void configs_fail(const std::string& what) {
  std::fprintf(stderr, "mcp_agent_configs_bench: %s\n", what.c_str());
  std::exit(1);
}

double configs_elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

const quroui::testkit::TempDir& configs_dir() {
  static quroui::testkit::TempDir dir("mcp-agent-configs-bench");
  return dir;
}

void write_program(const fs::path& path, const fs::path& output) {
  std::ofstream(path) << "#!/bin/sh\nexec cat '" << output.string() << "'\n";
  ::chmod(path.c_str(), 0755);
}

// The tools' files, and the environment the server inherits.
void prepare_sources() {
  const fs::path root = configs_dir().path();
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home" / ".codebuddy");
  fs::create_directories(root / "xdg" / "opencode");
  std::string standard;
  std::string claude;
  nlohmann::json codex = nlohmann::json::array();
  nlohmann::json codebuddy = {{"mcpServers", nlohmann::json::object()}};
  std::string opencode = "// generated\n{\n  \"mcp\": {\n";
  for (int i = 0; i < kServersPerSource; ++i) {
    standard += fmt::format("\u2713 s{}: npx -y pkg-{} /tmp (stdio) - Connected\n", i, i);
    claude += fmt::format("s{}: https://h/{}/sse (SSE) - \u2713 Connected\n", i, i);
    codex.push_back({{"name", fmt::format("s{}", i)},
                     {"enabled", i % 2 == 0},
                     {"transport", {{"type", "stdio"}, {"command", "srv"}, {"args", {"-v"}}}}});
    codebuddy["mcpServers"][fmt::format("s{}", i)] = {{"url", fmt::format("https://h/{}", i)}};
    opencode +=
        fmt::format("    /* {} */ \"s{}\": {{\"type\": \"http\", \"url\": \"https://h/{}\"}}{}\n",
                    i, i, i, i + 1 < kServersPerSource ? "," : "");
  }
  opencode += "  }\n}\n";
  std::ofstream(root / "standard.txt") << standard;
  std::ofstream(root / "claude.txt") << claude;
  std::ofstream(root / "codex.json") << codex.dump();
  std::ofstream(root / "home" / ".codebuddy" / "mcp.json") << codebuddy.dump(2);
  std::ofstream(root / "xdg" / "opencode" / "opencode.json") << opencode;
  write_program(root / "bin" / "claude", root / "claude.txt");
  write_program(root / "bin" / "gemini", root / "standard.txt");
  write_program(root / "bin" / "qwen", root / "standard.txt");
  write_program(root / "bin" / "codex", root / "codex.json");
  // A codebuddy that exists (the adapter reads its file, not its output).
  write_program(root / "bin" / "codebuddy", root / "standard.txt");
  ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
}

// The baseline: the same programs run and read, the same files read.
std::size_t bare_scan() {
  const fs::path root = configs_dir().path();
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  const Run runs[] = {{"claude", {"mcp", "list"}},
                      {"gemini", {"mcp", "list"}},
                      {"qwen", {"mcp", "list"}},
                      {"codex", {"mcp", "list", "--json"}}};
  std::size_t bytes = 0;
  for (const auto& run : runs) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) configs_fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string path = (root / "bin" / run.program).string();
    std::vector<char*> argv = {path.data()};
    std::vector<std::string> args = run.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      configs_fail("posix_spawn " + path);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      bytes += static_cast<std::size_t>(n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  for (const fs::path& file :
       {root / "home" / ".codebuddy" / "mcp.json", root / "xdg" / "opencode" / "opencode.json"}) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    bytes += text.size();
  }
  return bytes;
}

void BM_AgentConfigs(benchmark::State& state) {
  prepare_sources();
  bench::PellixcoreServer server(
      PELLIXCORE_BINARY,
      quroui::testkit::ServerProcess::local_arguments(configs_dir().path() / "server",
                                                      {"--managed-resources-mode", "bundled"}),
      "mcp_agent_configs_bench");
  auto scan = [&] {
    auto answer = server.request("GET", "/api/mcp/agent-configs");
    if (answer.status != 200) configs_fail(fmt::format("answered {}", answer.status));
    return answer.body;
  };
  const auto first = nlohmann::json::parse(scan())["data"];
  std::size_t servers = 0;
  for (const auto& source : first) servers += source["servers"].size();
  if (first.size() != kSources || servers != 6 * kServersPerSource) {
    configs_fail(fmt::format("{} sources and {} servers: {}", first.size(), servers,
                             first.dump().substr(0, 400)));
  }
  std::vector<double> server_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string body = scan();
    const double ours = configs_elapsed_us(start);
    benchmark::DoNotOptimize(body.data());
    start = Clock::now();
    benchmark::DoNotOptimize(bare_scan());
    bare_us.push_back(configs_elapsed_us(start));
    server_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  bench::report_against_baseline(state, std::move(server_us), std::move(bare_us));
  state.SetItemsProcessed(state.iterations() * 6 * kServersPerSource);
}
BENCHMARK(BM_AgentConfigs)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
