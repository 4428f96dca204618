// DingTalk Stream frames through the plugin's frame handling: a loopback
// "platform" (base's own WebSocket server) sends 10,000 robot-message
// frames one at a time and times each frame until its acknowledgement; the
// client is base::WsClient passing every frame to handle_stream_frame,
// whose messages land in a queue drained by a counter. The baseline is the
// same client writing a fixed acknowledgement per frame, in the same run.
// Figures: frames/s and frame-to-ack p50/p99.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/http_response.h"
#include "base/http_server.h"
#include "base/queue.h"
#include "base/websocket.h"
#include "base/ws_client.h"
#include "latency.h"
#include "quroui_channel/plugins/dingtalk/api.h"
#include "ratio_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace dt = quroui::channel::dingtalk;

std::size_t dt_bench_frames() { return std::getenv("QUROUI_BENCH_SMOKE") ? 50 : 10000; }

std::vector<std::string> dt_bench_frame_texts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    const nlohmann::json message = {{"msgId", "x" + std::to_string(i)},
                                    {"msgtype", "text"},
                                    {"text", {{"content", "hello number " + std::to_string(i)}}},
                                    {"senderStaffId", "u1"},
                                    {"senderNick", "Ann"},
                                    {"conversationType", "1"},
                                    {"createAt", 1700000000000}};
    out.push_back(nlohmann::json{{"specVersion", "1.0"},
                                 {"type", "CALLBACK"},
                                 {"headers",
                                  {{"topic", std::string(dt::kBotMessageTopic)},
                                   {"messageId", "m" + std::to_string(i)},
                                   {"contentType", "application/json"}}},
                                 {"data", message.dump()}}
                      .dump());
  }
  return out;
}

// The platform: each connection gets every frame, one at a time, timed
// until the answer arrives.
class DtBenchPlatform {
 public:
  DtBenchPlatform() : frames_(dt_bench_frame_texts(dt_bench_frames())) {
    base::http::Router router;
    router.get("/stream", [this](base::http::Request&) -> base::Task<base::HttpResponse> {
      base::HttpResponse res;
      res.upgrade = [this](std::shared_ptr<base::http::WebSocket> ws) -> base::Task<void> {
        std::vector<double> samples;
        samples.reserve(frames_.size());
        for (const auto& frame : frames_) {
          const auto start = Clock::now();
          if (!co_await ws->write_text(frame)) break;
          auto ack = co_await ws->read();
          if (!ack) break;
          samples.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::lock_guard lock(mu_);
        done_.set_value(std::move(samples));
      };
      co_return res;
    });
    server_ = *base::http::HttpServer::bind(io_, "127.0.0.1", 0);
    server_->start(std::make_shared<const base::http::Router>(std::move(router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DtBenchPlatform() {
    boost::asio::co_spawn(io_, server_->shutdown(std::chrono::milliseconds(500)),
                          boost::asio::use_future)
        .get();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::future<std::vector<double>> expect_run() {
    std::lock_guard lock(mu_);
    done_ = {};
    return done_.get_future();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/stream";
  }
  std::size_t frames() const { return frames_.size(); }

 private:
  std::vector<std::string> frames_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<base::http::HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::promise<std::vector<double>> done_;
};

DtBenchPlatform& dt_bench_platform() {
  static DtBenchPlatform platform;
  return platform;
}

// One client connection answering every frame until the platform stops.
base::Task<void> dt_bench_client(std::string url, bool through_plugin,
                                 std::shared_ptr<std::atomic<std::size_t>> delivered) {
  auto connector = base::build_ws_connector();
  auto target = base::parse_ws_url(url);
  std::vector<std::pair<std::string, std::string>> headers;
  auto ws = co_await base::WsClient::connect(std::move(*target), std::move(headers), *connector,
                                             base::WsClientLimits{});
  if (!ws) co_return;
  auto [tx, rx] = base::bounded_queue<quroui::api_types::UnifiedIncomingMessage>(
      quroui::channel::kInboundQueueCapacity);
  quroui::channel::PluginCallbacks callbacks;
  callbacks.messages = std::move(tx);
  auto drain = [](base::QueueReceiver<quroui::api_types::UnifiedIncomingMessage> rx,
                  std::shared_ptr<std::atomic<std::size_t>> count) -> base::Task<void> {
    while (co_await rx.recv()) count->fetch_add(1, std::memory_order_relaxed);
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, drain(std::move(rx), delivered),
                        boost::asio::detached);
  quroui::channel::plugins::RecentMessageIds seen;
  const std::string fixed = base::write_json(dt::build_ack("m0"));
  while (true) {
    auto frame = co_await (*ws)->next_frame();
    if (frame.kind != base::WsFrame::Kind::Text) break;
    std::string reply = fixed;
    if (through_plugin) {
      auto handled = co_await dt::handle_stream_frame(std::move(frame.data), callbacks, seen);
      if (!handled) break;
      reply = std::move(*handled);
    }
    if (!co_await (*ws)->send_text(std::move(reply))) break;
  }
}

void dt_bench_run(benchmark::State& state, bool through_plugin) {
  auto& platform = dt_bench_platform();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<double> samples;
  std::size_t delivered_total = 0;
  for (auto _ : state) {
    auto run = platform.expect_run();
    auto delivered = std::make_shared<std::atomic<std::size_t>>(0);
    boost::asio::co_spawn(boost::asio::make_strand(io),
                          dt_bench_client(platform.url(), through_plugin, delivered),
                          boost::asio::detached);
    auto got = run.get();
    samples.insert(samples.end(), got.begin(), got.end());
    delivered_total += delivered->load();
  }
  work.reset();
  io.stop();
  runner.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
  const auto p = bench::percentiles(std::move(samples));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
  if (through_plugin) state.counters["delivered"] = static_cast<double>(delivered_total);
}

void BM_DingtalkFramesThroughPlugin(benchmark::State& state) { dt_bench_run(state, true); }
void BM_DingtalkFramesBareClient(benchmark::State& state) { dt_bench_run(state, false); }

BENCHMARK(BM_DingtalkFramesThroughPlugin)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DingtalkFramesBareClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("BM_DingtalkFramesThroughPlugin/iterations:1/real_time",
                  "BM_DingtalkFramesBareClient/iterations:1/real_time", "items_per_second",
                  "frames/s");
    r.print_ratio("BM_DingtalkFramesThroughPlugin/iterations:1/real_time",
                  "BM_DingtalkFramesBareClient/iterations:1/real_time", "p99_us", "p99 us");
  });
}
