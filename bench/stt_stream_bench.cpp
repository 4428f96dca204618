// Live transcription's relay cost: 20 ms pcm16 chunks (640 bytes at 16 kHz)
// sent one at a time through /api/stt/stream of the pellixcore binary to a
// Deepgram mock (tests/e2e/stt_provider_mock.mjs) that answers each chunk
// with a partial; the round trip is the chunk's send to its partial's
// arrival. The baseline is the same client talking to the same mock
// directly, in the same run. Reports p50/p99 of both and their ratios.
//
//   build/release/bench/stt_stream_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "smoke.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace {

namespace fs = std::filesystem;
using quroui::testkit::WsClient;

constexpr std::size_t kChunkBytes = 640;

// The Node mock in its Deepgram mode, on a port of its own.
struct DeepgramMock {
  explicit DeepgramMock(const fs::path& dir)
      : child({"/usr/bin/node", std::string(QUROUI_SOURCE_DIR) + "/tests/e2e/stt_provider_mock.mjs",
               std::string(QUROUI_SOURCE_DIR) + "/.node-peers/node_modules/ws", "deepgram",
               (dir / "mock.log").string()}) {
    if (!child.wait_for_output(
            [](const std::string& out) { return out.find('\n') != std::string::npos; },
            std::chrono::seconds(20))) {
      std::fprintf(stderr, "stt_stream_bench: the mock did not start: %s\n", child.err().c_str());
      std::abort();
    }
    port = nlohmann::json::parse(child.out().substr(0, child.out().find('\n')))["port"].get<int>();
  }
  quroui::testkit::ChildProcess child;
  int port = 0;
};

// One chunk sent and its partial read back, in microseconds.
double round_trip_us(WsClient& ws, const std::string& chunk) {
  const auto sent = std::chrono::steady_clock::now();
  if (!ws.send_binary(chunk)) {
    std::fprintf(stderr, "stt_stream_bench: send failed: %s\n", ws.error().c_str());
    std::abort();
  }
  if (!ws.read_text(std::chrono::seconds(10))) {
    std::fprintf(stderr, "stt_stream_bench: no partial: %s\n", ws.error().c_str());
    std::abort();
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count();
}

void BM_SttStreamRoundTrip(benchmark::State& state) {
  const int chunks = static_cast<int>(bench::iterations(500));
  quroui::testkit::TempDir dir("stt-stream-bench");
  DeepgramMock mock(dir.path());
  bench::PellixcoreServer server(PELLIXCORE_BINARY,
                                 quroui::testkit::ServerProcess::local_arguments(
                                     dir.path() / "data", {"--managed-resources-mode", "bundled"}),
                                 "stt_stream_bench");
  const nlohmann::json setting = {{"tools.speechToText",
                                   {{"enabled", true},
                                    {"provider", "deepgram"},
                                    {"deepgram",
                                     {{"api_key", "bench-key"},
                                      {"base_url", fmt::format("http://127.0.0.1:{}", mock.port)},
                                      {"model", "nova-2"}}}}}};
  auto stored = server.request("PUT", "/api/settings/client",
                               {{"Content-Type", "application/json"}}, setting.dump());
  if (stored.status != 200) {
    std::fprintf(stderr, "stt_stream_bench: setting refused: %s\n", stored.body.c_str());
    std::abort();
  }
  const std::string chunk(kChunkBytes, '\x11');
  for (auto _ : state) {
    WsClient::Options through_options;
    through_options.target = "/api/stt/stream";
    auto through = WsClient::connect(server.port(), through_options);
    through.send_text(R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})");
    if (through.read_text(std::chrono::seconds(10)) != R"({"type":"ready"})") {
      std::fprintf(stderr, "stt_stream_bench: no ready: %s\n", through.error().c_str());
      std::abort();
    }
    WsClient::Options direct_options;
    direct_options.target =
        "/v1/listen?encoding=linear16&sample_rate=16000&channels=1&interim_results=true&"
        "model=nova-2&language=multi&endpointing=100";
    auto direct = WsClient::connect(static_cast<std::uint16_t>(mock.port), direct_options);
    std::vector<double> ours, bare;
    ours.reserve(chunks);
    bare.reserve(chunks);
    // Interleaved, so that both see the same machine load.
    for (int i = 0; i < chunks; ++i) {
      ours.push_back(round_trip_us(through, chunk));
      bare.push_back(round_trip_us(direct, chunk));
    }
    bench::report_against_baseline(state, std::move(ours), std::move(bare));
    state.SetItemsProcessed(state.items_processed() + chunks);
  }
}
BENCHMARK(BM_SttStreamRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
