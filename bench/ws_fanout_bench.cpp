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
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/logging.h"
#include "quroui_realtime/router.h"
#include "ratio_reporter.h"
#include "support/ws_client_group.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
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

// Threads running an io_context until destroyed.
struct Runner {
  explicit Runner(int threads) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runner() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
};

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
  auto server_rt = std::make_unique<Runner>(2);
  auto manager = std::make_shared<quroui::realtime::WebSocketManager>();
  auto bus = std::make_shared<quroui::realtime::BroadcastEventBus>();
  auto ws_state = std::make_shared<quroui::realtime::WsHandlerState>();
  ws_state->manager = manager;
  ws_state->router = std::make_shared<quroui::realtime::NoopMessageRouter>();
  ws_state->extract_token = [](const base::http::Headers&) { return std::string("local"); };
  ws_state->verify_token = [](const std::string&) { return true; };
  ws_state->origin_policy.local_mode = true;
  auto server = base::http::HttpServer::bind(server_rt->io, "127.0.0.1", 0);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  (*server)->start(
      std::make_shared<const base::http::Router>(quroui::realtime::ws_routes(ws_state)));
  asio::co_spawn(server_rt->io, quroui::realtime::run_event_bridge(bus->subscribe(), manager),
                 asio::detached);

  Clients clients((*server)->port(), n);
  while (manager->client_count() < static_cast<std::size_t>(n)) std::this_thread::yield();

  std::int64_t published = 0;
  for (auto _ : state) {
    drive(clients.state, published, [&](std::int64_t seq) {
      bus->broadcast(quroui::api_types::WsMessage::make("bench.tick",
                                                        base::Json{{"seq", seq}, {"t", now_ns()}}));
    });
  }
  report(state, clients.state);
  clients.group.close();
  asio::co_spawn(server_rt->io, (*server)->shutdown(std::chrono::milliseconds(500)),
                 asio::use_future)
      .get();
}
BENCHMARK(BM_HubFanout)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline server: accepts WebSocket connections and writes whatever is
// queued for each, straight from its own strand.
class BareServer {
 public:
  explicit BareServer(asio::io_context& io)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  void close() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
  }
  // The same text to every connection.
  void broadcast(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      asio::post(c->ws.get_executor(), [c, shared] {
        c->queue.push_back(shared);
        if (!c->writing) asio::co_spawn(c->ws.get_executor(), write_loop(c), asio::detached);
      });
    }
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    bws::stream<tcp::socket> ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
  };

  static asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
    c->writing = true;
    while (!c->queue.empty()) {
      auto item = std::move(c->queue.front());
      c->queue.pop_front();
      c->ws.text(true);
      auto [ec, n] =
          co_await c->ws.async_write(asio::buffer(*item), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    c->writing = false;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      auto conn = std::make_shared<Conn>(std::move(socket));
      asio::co_spawn(conn->ws.get_executor(), serve(conn), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    auto [ec] = co_await c->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      conns_.push_back(c);
    }
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      buf.consume(buf.size());
    }
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

void BM_Baseline_BareBeast(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto server_rt = std::make_unique<Runner>(2);
  BareServer server(server_rt->io);
  Clients clients(server.port(), n);
  while (server.count() < static_cast<std::size_t>(n)) std::this_thread::yield();

  std::int64_t published = 0;
  for (auto _ : state) {
    drive(clients.state, published, [&](std::int64_t seq) { server.broadcast(frame(seq)); });
  }
  report(state, clients.state);
  clients.group.close();
  server.close();
  while (server.count() > 0) std::this_thread::yield();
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
