// The built-in engine's text stream into its agent's event channel:
// `BackendOutputSink::emit_text_delta` builds a content event from the
// engine's borrowed text and sends it through `AgentRuntime::send` (capacity
// 128) to one lossless subscriber, which reads on a loop and thread of its
// own, as the turn's stream relay does.
//
// Baseline, measured in the same run: the bare `base::Broadcast` channel of
// the same capacity with one lossless subscriber, carrying prebuilt content
// events of the same texts (a send copies a reference count, nothing else).
//
// Arguments: the events per iteration and the window, the events the
// producer lets be in flight (sent, not yet received): 1 gives the latency
// of one event alone (a cross-thread hand-over each time), 128 lets the
// channel's own back-pressure pace the producer (the throughput). Latency
// runs from just before the send to the receipt; the i-th event received is
// the i-th sent, as the channel keeps one order and loses nothing. After the
// runs the ratios sink / bare are printed (events/s and p99).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/broadcast.h"
#include "base/logging.h"
#include "io_runner.h"
#include "latency.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/protocol/engine_sinks.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "stamped_chunks.h"

namespace {

namespace asio = boost::asio;
namespace events = quroui::ai_agent::events;
using quroui::ai_agent::AgentRuntime;
using quroui::ai_agent::BackendOutputSink;
using Channel = base::Broadcast<events::AgentStreamEvent>;

constexpr std::size_t kCapacity = AgentRuntime::kEngineEventCapacity;

std::vector<std::string> chunk_texts(std::int64_t n) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    texts.emplace_back(
        bench::kChunkFillers[static_cast<std::size_t>(i) % bench::kChunkFillers.size()]);
  }
  return texts;
}

// Send and receipt times of one iteration's events, by position.
struct Tally {
  explicit Tally(std::int64_t n)
      : sent_ns(static_cast<std::size_t>(n)), received_ns(static_cast<std::size_t>(n)) {}
  std::vector<std::int64_t> sent_ns;
  std::vector<std::int64_t> received_ns;
  std::atomic<std::int64_t> received{0};
  std::vector<double> samples_us;
};

// Holds the producer (spinning on its own thread) until event `i` may go
// out without more than `window` events in flight.
void wait_for_window(const Tally& tally, std::int64_t i, std::int64_t window) {
  if (window >= static_cast<std::int64_t>(kCapacity)) return;  // the channel paces it
  while (tally.received.load(std::memory_order_acquire) < i - window + 1) {
    std::this_thread::yield();
  }
}

base::Task<void> read_events(Channel::Receiver* receiver, Tally* tally) {
  const auto n = static_cast<std::int64_t>(tally->received_ns.size());
  for (std::int64_t i = 0; i < n; ++i) {
    auto got = co_await receiver->recv();
    if (!got) std::abort();  // lossless and open: never happens
    benchmark::DoNotOptimize(*got);
    tally->received_ns[static_cast<std::size_t>(i)] = bench::monotonic_ns();
    tally->received.store(i + 1, std::memory_order_release);
  }
}

// Sends every event of an iteration, event i by `send_one(i)`, with at
// most `window` in flight, each stamped just before its send.
template <class SendOne>
base::Task<void> produce(SendOne send_one, Tally* tally, std::int64_t window) {
  for (std::size_t i = 0; i < tally->sent_ns.size(); ++i) {
    wait_for_window(*tally, static_cast<std::int64_t>(i), window);
    tally->sent_ns[i] = bench::monotonic_ns();
    co_await send_one(i);
  }
}

// Runs the iterations: per iteration a reader task on a loop of its own
// takes every event that `produce` sends from another loop; then reports.
template <class SendOne>
void drive(benchmark::State& state, Channel::Receiver& receiver, SendOne send_one) {
  const std::int64_t n = state.range(0);
  const std::int64_t window = state.range(1);
  bench::IoRunner reader(1);
  bench::IoRunner producer(1);
  Tally tally(n);
  for (auto _ : state) {
    tally.received.store(0, std::memory_order_release);
    auto read = asio::co_spawn(reader.io(), read_events(&receiver, &tally), asio::use_future);
    auto sent = asio::co_spawn(producer.io(), produce(send_one, &tally, window), asio::use_future);
    sent.get();
    read.get();
    for (std::size_t i = 0; i < tally.sent_ns.size(); ++i) {
      tally.samples_us.push_back(static_cast<double>(tally.received_ns[i] - tally.sent_ns[i]) /
                                 1000.0);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  const bench::Percentiles p = bench::percentiles(std::move(tally.samples_us));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
}

void BM_EngineSink(benchmark::State& state) {
  const std::vector<std::string> texts = chunk_texts(state.range(0));
  AgentRuntime runtime("c1", "/tmp", kCapacity);
  auto receiver = runtime.subscribe(base::Delivery::Lossless);
  BackendOutputSink sink(runtime);
  drive(state, receiver,
        [&sink, &texts](std::size_t i) { return sink.emit_text_delta(texts[i], "msg-1"); });
}

void BM_Baseline_BareChannel(benchmark::State& state) {
  std::vector<events::AgentStreamEvent> prebuilt;
  for (auto& text : chunk_texts(state.range(0))) {
    prebuilt.push_back(events::AgentStreamEvent::content(std::move(text)));
  }
  Channel channel(kCapacity);
  auto receiver = channel.subscribe(base::Delivery::Lossless);
  drive(state, receiver,
        [&channel, &prebuilt](std::size_t i) { return channel.send(prebuilt[i]); });
}

constexpr std::int64_t kEventsPerIteration = 1024;
constexpr std::int64_t kWindows[] = {1, static_cast<std::int64_t>(kCapacity)};

void configurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"events", "window"});
  for (std::int64_t window : kWindows) b->Args({kEventsPerIteration, window});
  b->UseRealTime()->MinTime(bench::min_time(1.0));
}

BENCHMARK(BM_EngineSink)->Apply(configurations);
BENCHMARK(BM_Baseline_BareChannel)->Apply(configurations);

}  // namespace

int main(int argc, char** argv) {
  base::log::install({});
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    std::printf("engine sink against the bare channel of the same run:\n");
    for (std::int64_t window : kWindows) {
      const std::string args = fmt::format("events:{}/window:{}/min_time:{:.3f}/real_time",
                                           kEventsPerIteration, window, bench::min_time(1.0));
      reporter.print_ratio("BM_EngineSink/" + args, "BM_Baseline_BareChannel/" + args,
                           "items_per_second", "events/s");
      reporter.print_ratio("BM_EngineSink/" + args, "BM_Baseline_BareChannel/" + args, "p99_us",
                           "p99 us");
    }
  });
}
