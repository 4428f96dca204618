// One `tools/call` round trip through a team session's MCP frame endpoint
// (authenticated connection, instant dispatcher) against a bare loopback
// echo of the same frames in the same run: a blocking thread that reads a
// frame and writes back the answer our server gives, byte for byte. The
// difference is what the server's frame reading, request reading, state
// machine and answer writing cost. Each iteration alternates one of each;
// the counters are p50/p99 of both and their ratios.
//
// BM_HugeHeaderRss: resident memory of this process (which runs the
// server) before and after 50 connections each announce a 20,000,000-byte
// frame and send 1 MiB behind it; the header is refused before anything is
// reserved, so the growth stays near zero (rss_growth_kib).
//
// No log output during the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "frame_echo_server.h"
#include "latency.h"
#include "quroui_team/mcp_server.h"
#include "smoke.h"
#include "support/frame_client.h"
#include "support/process_memory.h"
#include "team_mcp_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void mcp_bench_die(const char* what) {
  std::fprintf(stderr, "team_mcp_frames_bench: %s\n", what);
  std::abort();
}

class InstantTools final : public quroui::team::mcp::ITeamMcpTools {
 public:
  base::Json list_tools() const override { return base::Json::array(); }
  base::Task<std::expected<std::string, std::string>> call_tool(
      quroui::team::mcp::TeamToolCall) override {
    co_return std::string("ok");
  }
};

const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"team_members","arguments":{}}})";

void BM_ToolCallRoundTrip(benchmark::State& state) {
  bench::RunningTeamMcpListener running(std::make_shared<InstantTools>());
  support::FrameClient ours(running.server->tcp_port());
  const std::string token = running.server->slot_token("s1").value_or("");
  if (!ours.call(1, "initialize", R"({"slot_id":"s1","auth_token":")" + token + R"("})")) {
    mcp_bench_die("initialize");
  }
  if (!ours.send_json(kToolCall)) mcp_bench_die("first call");
  const auto answer = ours.read_frame(std::chrono::seconds(5));
  if (!answer) mcp_bench_die("no answer");
  bench::FrameEchoServer bare(
      support::FrameClient::header(static_cast<std::uint32_t>(answer->size())) + *answer);
  support::FrameClient baseline(bare.port());

  std::vector<double> ours_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours.send_json(kToolCall);
    auto got = ours.read_frame(std::chrono::seconds(5));
    auto t1 = Clock::now();
    baseline.send_json(kToolCall);
    auto echoed = baseline.read_frame(std::chrono::seconds(5));
    auto t2 = Clock::now();
    if (!got || !echoed || *got != *echoed) {
      state.SkipWithError("answers differ");
      break;
    }
    ours_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
}
BENCHMARK(BM_ToolCallRoundTrip)->Iterations(bench::iterations(20'000))->UseRealTime();

void BM_HugeHeaderRss(benchmark::State& state) {
  bench::RunningTeamMcpListener running(std::make_shared<InstantTools>());
  const std::string tail(1 << 20, 'x');
  for (auto _ : state) {
    const auto before = quroui::testkit::process_memory_kib(::getpid(), "VmRSS");
    for (int i = 0; i < (bench::smoke_mode() ? 2 : 50); ++i) {
      support::FrameClient client(running.server->tcp_port());
      client.send_raw(support::FrameClient::header(20'000'000));
      client.send_raw(tail);  // may fail once the server has closed
      if (!client.closed_within(std::chrono::seconds(5))) {
        state.SkipWithError("connection not closed");
        return;
      }
    }
    const auto after = quroui::testkit::process_memory_kib(::getpid(), "VmRSS");
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_growth_kib"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_HugeHeaderRss)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The server's info line per call would measure the console, not the
  // endpoint.
  base::log::install({});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
