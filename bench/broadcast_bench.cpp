// Publish throughput of the broadcast channel (`base::Broadcast<T>`) to N
// subscribers, lossy and lossless, next to the realtime event bus built on
// it and a plain baseline: one mutex-guarded std::deque per subscriber that
// every publish pushes a copy into.
//
// Two shapes, each with N = 1, 10 and 100 subscribers:
//  - Drain: one thread publishes kBatch events, then every subscriber takes
//    what is waiting without waiting (the cost of the bookkeeping itself).
//  - Async: subscribers are coroutines awaiting `recv` on an io_context run
//    by kThreads threads (the baseline: one thread per subscriber waiting on
//    a condition variable); kEvents events per iteration, which ends when
//    every subscriber has every event. Lossy publishers stay kWindow events
//    ahead of the slowest subscriber so nothing is lost; the lossless sender
//    is a coroutine awaiting `send`, held back by the channel itself.
// The payload is the bus's WsMessage (a name and a small JSON value), copied
// once per delivery in every variant. After the runs the ratios to the
// baseline are printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/broadcast.h"
#include "base/logging.h"
#include "quroui_realtime/broadcaster.h"
#include "ratio_reporter.h"

namespace {

namespace asio = boost::asio;
using quroui::api_types::WsMessage;

constexpr int kBatch = 64;
constexpr std::int64_t kEvents = 1024;
constexpr std::int64_t kWindow = 128;  // half the capacity below
constexpr std::size_t kCapacity = 256;
constexpr int kThreads = 4;

WsMessage tick(std::int64_t seq) {
  return WsMessage::make("bench.tick", base::Json{{"seq", seq}, {"kind", "delta"}});
}

// The baseline: a copy of every event into every subscriber's own deque.
class MutexDequeFanout {
 public:
  struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<WsMessage> queue;
    bool closed = false;
  };

  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    subscribers_.push_back(s);
    return s;
  }
  void publish(const WsMessage& message) {
    for (const auto& s : subscribers_) {
      {
        std::lock_guard lock(s->mu);
        s->queue.push_back(message);
      }
      s->cv.notify_one();
    }
  }
  void close() {
    for (const auto& s : subscribers_) {
      {
        std::lock_guard lock(s->mu);
        s->closed = true;
      }
      s->cv.notify_one();
    }
  }

 private:
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

std::size_t drain(MutexDequeFanout::Subscriber& s) {
  std::lock_guard lock(s.mu);
  const std::size_t n = s.queue.size();
  while (!s.queue.empty()) {
    WsMessage taken = std::move(s.queue.front());
    benchmark::DoNotOptimize(taken);
    s.queue.pop_front();
  }
  return n;
}

template <class Receiver>
std::size_t drain(Receiver& r) {
  std::size_t n = 0;
  while (auto got = r.try_recv()) {
    benchmark::DoNotOptimize(*got);
    ++n;
  }
  return n;
}

void report(benchmark::State& state, std::int64_t events_per_iteration) {
  state.SetItemsProcessed(state.iterations() * events_per_iteration);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * events_per_iteration *
                             static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsRate);
}

// ---- Drain: publish a batch, then every subscriber takes it ----

void BM_Drain_Baseline_MutexDeque(benchmark::State& state) {
  MutexDequeFanout fanout;
  std::vector<std::shared_ptr<MutexDequeFanout::Subscriber>> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(fanout.subscribe());
  const WsMessage message = tick(1);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) fanout.publish(message);
    for (auto& s : subs) drain(*s);
  }
  report(state, kBatch);
}

void BM_Drain_RealtimeBus(benchmark::State& state) {
  quroui::realtime::BroadcastEventBus bus(kCapacity);
  std::vector<quroui::realtime::EventSubscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe());
  const WsMessage message = tick(1);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) bus.broadcast(message);
    for (auto& s : subs) drain(s);
  }
  report(state, kBatch);
}

void drain_channel(benchmark::State& state, base::Delivery delivery) {
  base::Broadcast<WsMessage> channel(kCapacity);
  std::vector<base::Broadcast<WsMessage>::Receiver> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(channel.subscribe(delivery));
  const WsMessage message = tick(1);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) channel.try_send(message);
    for (auto& s : subs) drain(s);
  }
  report(state, kBatch);
}
void BM_Drain_Lossy(benchmark::State& state) { drain_channel(state, base::Delivery::Lossy); }
void BM_Drain_Lossless(benchmark::State& state) { drain_channel(state, base::Delivery::Lossless); }

// ---- Async: coroutine subscribers on a multi-threaded io_context ----

struct Runner {
  Runner() {
    for (int i = 0; i < kThreads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runner() {
    work.reset();
    for (auto& t : pool) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
};

struct Counters {
  explicit Counters(std::size_t n) : received(n) {}
  std::vector<std::atomic<std::int64_t>> received;
  std::int64_t slowest() const {
    std::int64_t m = INT64_MAX;
    for (const auto& r : received) m = std::min(m, r.load(std::memory_order_acquire));
    return m;
  }
  void wait_for(std::int64_t target) const {
    while (slowest() < target) std::this_thread::yield();
  }
};

template <class Receiver>
asio::awaitable<void> count_events(Receiver receiver, std::atomic<std::int64_t>& received) {
  for (;;) {
    auto got = co_await receiver.recv();
    if (got) {
      received.fetch_add(1, std::memory_order_release);
    } else if (got.error().kind == base::RecvError::Kind::Closed) {
      co_return;
    }
  }
}

// Publishes `publish(seq)` kEvents times, at most kWindow ahead of the
// slowest subscriber.
template <class Publish>
void publish_windowed(const Counters& counters, std::int64_t& published, Publish&& publish) {
  const std::int64_t target = published + kEvents;
  while (published < target) {
    if (published - counters.slowest() >= kWindow) {
      std::this_thread::yield();
      continue;
    }
    publish(published++);
  }
  counters.wait_for(target);
}

void BM_Async_Baseline_MutexDeque(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  MutexDequeFanout fanout;
  Counters counters(n);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([s = fanout.subscribe(), &received = counters.received[i]] {
      std::unique_lock lock(s->mu);
      for (;;) {
        s->cv.wait(lock, [&] { return s->closed || !s->queue.empty(); });
        if (s->queue.empty()) return;
        WsMessage taken = std::move(s->queue.front());
        s->queue.pop_front();
        benchmark::DoNotOptimize(taken);
        received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  std::int64_t published = 0;
  for (auto _ : state) {
    publish_windowed(counters, published, [&](std::int64_t seq) { fanout.publish(tick(seq)); });
  }
  fanout.close();
  for (auto& t : threads) t.join();
  report(state, kEvents);
}

// Lossy publishing into `source` (the bus or a channel), kWindow ahead of
// the slowest subscriber.
template <class Source, class Subscribe, class Publish>
void async_windowed(benchmark::State& state, std::unique_ptr<Source> source, Subscribe subscribe,
                    Publish publish) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Runner runner;
  Counters counters(n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(runner.io, count_events(subscribe(*source), counters.received[i]),
                   asio::detached);
  }
  std::int64_t published = 0;
  for (auto _ : state) {
    publish_windowed(counters, published, [&](std::int64_t seq) { publish(*source, tick(seq)); });
  }
  source.reset();  // the subscribers see Closed and end before the runner goes
  report(state, kEvents);
}

void BM_Async_RealtimeBus(benchmark::State& state) {
  using Bus = quroui::realtime::BroadcastEventBus;
  async_windowed(
      state, std::make_unique<Bus>(kCapacity), [](Bus& bus) { return bus.subscribe(); },
      [](Bus& bus, WsMessage m) { bus.broadcast(std::move(m)); });
}

void BM_Async_Lossy(benchmark::State& state) {
  using Channel = base::Broadcast<WsMessage>;
  async_windowed(
      state, std::make_unique<Channel>(kCapacity), [](Channel& c) { return c.subscribe(); },
      [](Channel& c, WsMessage m) { c.try_send(std::move(m)); });
}

// No window: the sender is held back by the slowest subscriber.
void BM_Async_Lossless(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Runner runner;
  auto channel = std::make_unique<base::Broadcast<WsMessage>>(kCapacity);
  Counters counters(n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(runner.io,
                   count_events(channel->subscribe(base::Delivery::Lossless), counters.received[i]),
                   asio::detached);
  }
  auto send_all = [&channel](std::int64_t from) -> asio::awaitable<void> {
    for (std::int64_t seq = from; seq < from + kEvents; ++seq) {
      WsMessage message = tick(seq);
      co_await channel->send(std::move(message));
    }
  };
  std::int64_t published = 0;
  for (auto _ : state) {
    asio::co_spawn(runner.io, send_all(published), asio::use_future).get();
    published += kEvents;
    counters.wait_for(published);
  }
  channel.reset();
  report(state, kEvents);
}

#define FANOUT_ARGS ->Arg(1)->Arg(10)->Arg(100)->UseRealTime()
BENCHMARK(BM_Drain_Baseline_MutexDeque) FANOUT_ARGS;
BENCHMARK(BM_Drain_RealtimeBus) FANOUT_ARGS;
BENCHMARK(BM_Drain_Lossy) FANOUT_ARGS;
BENCHMARK(BM_Drain_Lossless) FANOUT_ARGS;
BENCHMARK(BM_Async_Baseline_MutexDeque) FANOUT_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Async_RealtimeBus) FANOUT_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Async_Lossy) FANOUT_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Async_Lossless) FANOUT_ARGS->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  base::log::install({});  // no log output during the runs
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    for (const char* shape : {"Drain", "Async"}) {
      for (const char* n : {"1", "10", "100"}) {
        for (const char* variant : {"RealtimeBus", "Lossy", "Lossless"}) {
          reporter.print_ratio(fmt::format("BM_{}_{}/{}/real_time", shape, variant, n),
                               fmt::format("BM_{}_Baseline_MutexDeque/{}/real_time", shape, n),
                               "items_per_second", "events/s");
        }
      }
    }
  });
}
