// One `team_members` call through `mcp-team-stdio` (the real binary, one
// process for the run): a tools/call line written to its stdin, its answer
// line read back. The helper opens a fresh connection to the team listener
// for each call, sends `initialize`, then the call. The baseline in the same
// run is that same exchange made directly by the C++ frame client (connect,
// initialize, tools/call, answer) with the same listener; the difference is
// what the helper process adds (its line reading, argument reading, the
// stdio framing and the process hop). Counters: p50/p99 of both and their
// ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "latency.h"
#include "quroui_team/mcp_server.h"
#include "smoke.h"
#include "support/frame_client.h"
#include "team_mcp_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void stdio_bench_die(const char* what) {
  std::fprintf(stderr, "mcp_team_stdio_bench: %s\n", what);
  std::abort();
}

class MembersTools final : public quroui::team::mcp::ITeamMcpTools {
 public:
  base::Json list_tools() const override { return base::Json::array(); }
  base::Task<std::expected<std::string, std::string>> call_tool(
      quroui::team::mcp::TeamToolCall call) override {
    co_return std::string(R"([{"name":"Leader","role":"lead","slot_id":")") + call.caller_slot_id +
        R"(","status":"idle"}])";
  }
};

// The helper with its stdin and stdout on pipes; stderr dropped.
class StdioHelper {
 public:
  explicit StdioHelper(std::vector<std::string> env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) stdio_bench_die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string binary = PELLIXCORE_BINARY;
    std::string command = "mcp-team-stdio";
    std::vector<char*> argv = {binary.data(), command.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      stdio_bench_die("spawn");
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~StdioHelper() {
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }
  // Writes one line and reads the next line of output.
  std::string exchange(const std::string& line) {
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      stdio_bench_die("write");
    }
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return answer;
      }
      char buf[65536];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) stdio_bench_die("helper closed its output");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

void BM_TeamMembersThroughHelper(benchmark::State& state) {
  bench::RunningTeamMcpListener listener(std::make_shared<MembersTools>());
  const std::string token = listener.server->slot_token("s1").value_or("");
  StdioHelper helper({"TEAM_MCP_PORT=" + std::to_string(listener.server->tcp_port()),
                      "TEAM_MCP_TOKEN=" + token, "TEAM_AGENT_SLOT_ID=s1"});
  helper.exchange(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  const std::string init_params = R"({"auth_token":")" + token + R"(","slot_id":"s1"})";
  std::vector<double> ours_us, bare_us;
  std::uint64_t id = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string answer =
        helper.exchange(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                        R"(,"method":"tools/call","params":{"name":"team_members","arguments":{}}})"
                        "\n");
    const auto t1 = Clock::now();
    support::FrameClient client(listener.server->tcp_port());
    if (!client.connected() || !client.call(1, "initialize", init_params)) {
      stdio_bench_die("frame client initialize");
    }
    auto bare = client.call(2, "tools/call", R"({"name":"team_members","arguments":{}})");
    const auto t2 = Clock::now();
    if (answer.find("\"isError\":false") == std::string::npos || !bare) {
      state.SkipWithError("a call failed");
      break;
    }
    ours_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
}
BENCHMARK(BM_TeamMembersThroughHelper)->Iterations(bench::iterations(2'000))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The listener's info line per connection would measure the console.
  base::log::install({});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
