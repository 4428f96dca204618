// Fan-out of events to WebSocket clients through the realtime hub: an event
// published on the bus travels through the bridge, the connection manager
// (one serialisation, one bounded queue per connection) and each
// connection's send loop to 1, 10 and 100 clients of a real in-process
// server on 127.0.0.1.
//
// Baseline, measured in the same run with the same clients and the same
// frame texts: a bare Beast WebSocket server that writes every frame
// straight to each socket (no bus, no manager, no queues of ours).
//
// Each iteration publishes kEventsPerIteration events, keeping at most
// kWindow events in flight (so that no queue overflows and nothing is
// dropped), and ends when every client has received every event. Reported:
// events/s (items_per_second), deliveries/s, and the p99 latency from
// publishing an event to a client reading it. After the runs the ratios to
// the baseline are printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "ratio_reporter.h"
#include "support/ws_client_group.h"
#include "ws_loopback.h"

namespace {

using quroui::testkit::WsClientGroup;

constexpr int kEventsPerIteration = 200;
constexpr int kWindow = 32;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What one client has received: a count, and the delivery latency of each
// frame, written by the client's strand only.
struct Client {
  std::atomic<std::int64_t> received{0};
  std::vector<std::int64_t> latencies;
};

// `n` clients of 127.0.0.1:`port` on their own two threads, noting each
// frame's latency from the time stamp it carries.
struct Clients {
  Clients(std::uint16_t port, int n) : state(make(n)), group(port, n, on_frame(state)) {}

  static std::vector<std::shared_ptr<Client>> make(int n) {
    std::vector<std::shared_ptr<Client>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_shared<Client>());
      out.back()->latencies.reserve(1 << 16);
    }
    return out;
  }
  static WsClientGroup::OnFrame on_frame(const std::vector<std::shared_ptr<Client>>& clients) {
    return [clients](std::size_t i, std::string_view text) {
      const auto now = now_ns();
      Client& c = *clients[i];
      const auto at = text.find("\"t\":");
      if (at != std::string_view::npos) {
        c.latencies.push_back(now - std::strtoll(text.data() + at + 4, nullptr, 10));
      }
      c.received.fetch_add(1, std::memory_order_release);
    };
  }

  std::vector<std::shared_ptr<Client>> state;
  WsClientGroup group;
};

std::string frame(std::int64_t seq) {
  return fmt::format(R"({{"name":"bench.tick","data":{{"seq":{},"t":{}}}}})", seq, now_ns());
}

// Publishes events through `publish`, at most kWindow ahead of the slowest
// client, until every client has all of them.
template <class Publish>
void drive(const std::vector<std::shared_ptr<Client>>& clients, std::int64_t& published,
           Publish&& publish) {
  const std::int64_t target = published + kEventsPerIteration;
  auto slowest = [&] {
    std::int64_t m = INT64_MAX;
    for (const auto& c : clients) m = std::min(m, c->received.load(std::memory_order_acquire));
    return m;
  };
  while (published < target) {
    if (published - slowest() >= kWindow) {
      std::this_thread::yield();
      continue;
    }
    publish(published++);
  }
  while (slowest() < target) std::this_thread::yield();
}

void report(benchmark::State& state, const std::vector<std::shared_ptr<Client>>& clients) {
  std::vector<std::int64_t> all;
  for (const auto& c : clients) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
  std::int64_t p99 = 0;
  if (!all.empty()) {
    auto nth = all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100);
    std::nth_element(all.begin(), nth, all.end());
    p99 = *nth;
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
  state.counters["deliveries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kEventsPerIteration * clients.size(),
      benchmark::Counter::kIsRate);
  state.counters["p99_us"] = static_cast<double>(p99) / 1000.0;
}

void BM_HubFanout(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::HubServer hub(2);
  if (!hub.ok()) {
    state.SkipWithError(hub.error().c_str());
    return;
  }
  Clients clients(hub.port(), n);
  hub.wait_for_clients(static_cast<std::size_t>(n));

  std::int64_t published = 0;
  for (auto _ : state) {
    drive(clients.state, published, [&](std::int64_t seq) {
      hub.bus()->broadcast(quroui::api_types::WsMessage::make(
          "bench.tick", base::Json{{"seq", seq}, {"t", now_ns()}}));
    });
  }
  report(state, clients.state);
  clients.group.close();
  hub.shutdown();
}
BENCHMARK(BM_HubFanout)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_BareBeast(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::IoRunner server_rt(2);
  bench::BareWsServer server(server_rt.io());
  Clients clients(server.port(), n);
  server.wait_for_clients(static_cast<std::size_t>(n));

  std::int64_t published = 0;
  for (auto _ : state) {
    drive(clients.state, published, [&](std::int64_t seq) { server.broadcast(frame(seq)); });
  }
  report(state, clients.state);
  clients.group.close();
  server.close_and_wait();
  server_rt.stop_now();
}
BENCHMARK(BM_Baseline_BareBeast)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  base::log::install({});  // no log output during the runs
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    for (const char* n : {"1", "10", "100"}) {
      const auto ours = fmt::format("BM_HubFanout/{}/real_time", n);
      const auto bare = fmt::format("BM_Baseline_BareBeast/{}/real_time", n);
      reporter.print_ratio(ours, bare, "items_per_second", "events/s");
      reporter.print_ratio(ours, bare, "p99_us", "us p99");
    }
  });
}
