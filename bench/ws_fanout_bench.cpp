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
//
// BM_SlowClientTurnEnd: 20 conversations stream their answers to a client
// that reads as fast as it can and to one on a slow link (reading 16 KiB/s,
// its own receive buffer left as the system sizes it); then every turn
// ends. Reported: when the last turn's end reached the fast client and when
// the slow one heard of it (the end itself, or a gap notice that came after
// the end was published), both counted from the end's publishing, and the
// slow client's lead over the fast one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "ratio_reporter.h"
#include "smoke.h"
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

constexpr int kConversations = 20;
// A round of pieces, one per conversation, every kStreamRound for
// kStreamRounds rounds: 800 pieces a second for 3 s.
constexpr int kStreamRounds = 120;
constexpr auto kStreamRound = std::chrono::milliseconds(25);
constexpr std::size_t kSlowBytesPerSecond = 16 * 1024;
// The slow client's reads: a slice every 1/16 s.
constexpr std::size_t kSlowSlice = kSlowBytesPerSecond / 16;
constexpr auto kSlowPause = std::chrono::microseconds(62'500);
// A slow client that never hears of the end is given up after this.
constexpr auto kGiveUp = std::chrono::seconds(150);

// A /ws client on a slow link: a plain socket that reads kSlowSlice bytes at
// a time, kSlowPause apart, and looks through the bytes (unmasked frames
// from the server) for the last turn's end and for gap notices.
class SlowReader {
 public:
  // `receive_buffer`: the socket's receive buffer, 0 to leave it as the
  // system sizes it.
  SlowReader(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = fmt::format(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
        "13\r\n\r\n",
        port);
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return;
    }
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) head += c;
    upgraded_ = head.starts_with("HTTP/1.1 101");
    if (upgraded_) reader_ = std::thread([this] { run(); });
  }
  ~SlowReader() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool upgraded() const { return upgraded_; }
  // Gap notices count from now on.
  void end_published() { end_published_ = true; }
  // When the client heard of the end, 0 until then.
  std::int64_t heard_at() const { return heard_at_.load(std::memory_order_acquire); }

 private:
  void run() {
    std::string window;
    std::vector<char> slice(kSlowSlice);
    while (!stop_ && heard_at() == 0) {
      const ssize_t n = ::read(fd_, slice.data(), slice.size());
      if (n <= 0) return;
      // The tail of the previous slice, so a mark split between two is found.
      window.erase(0, window.size() > 64 ? window.size() - 64 : 0);
      window.append(slice.data(), static_cast<std::size_t>(n));
      const bool end = window.find(R"("last":true)") != std::string::npos;
      const bool gap = end_published_ && window.find("REALTIME_BACKPRESSURE") != std::string::npos;
      if (end || gap) heard_at_.store(now_ns(), std::memory_order_release);
      std::this_thread::sleep_for(kSlowPause);
    }
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> end_published_{false};
  std::atomic<std::int64_t> heard_at_{0};
  std::thread reader_;
};

base::Json stream_piece(int conversation, int round) {
  return base::Json{{"type", "content"},
                    {"conversation_id", fmt::format("conv-{}", conversation)},
                    {"msg_id", fmt::format("msg-{}", conversation)},
                    {"data", fmt::format("{:04} a piece of the answer as a model streams it, "
                                         "some tens of words long, token by token.",
                                         round)}};
}

base::Json turn_end(int conversation, bool last) {
  return base::Json{{"type", "finish"},
                    {"conversation_id", fmt::format("conv-{}", conversation)},
                    {"msg_id", fmt::format("msg-{}", conversation)},
                    {"last", last}};
}

void BM_SlowClientTurnEnd(benchmark::State& state) {
  using quroui::api_types::WsMessage;
  double fast_ms = 0;
  double slow_ms = 0;
  for (auto _ : state) {
    bench::HubServer hub(2);
    if (!hub.ok()) {
      state.SkipWithError(hub.error().c_str());
      return;
    }
    std::atomic<std::int64_t> fast_at{0};
    WsClientGroup fast(hub.port(), 1, [&](std::size_t, std::string_view text) {
      if (text.find(R"("last":true)") != std::string_view::npos) fast_at = now_ns();
    });
    SlowReader slow(hub.port(), static_cast<int>(state.range(0)));
    if (!slow.upgraded()) {
      state.SkipWithError("slow client's handshake failed");
      return;
    }
    hub.wait_for_clients(2);
    const int rounds = bench::smoke_mode() ? 4 : kStreamRounds;
    for (int round = 0; round < rounds; ++round) {
      for (int c = 0; c < kConversations; ++c) {
        hub.bus()->broadcast(WsMessage::make("message.stream", stream_piece(c, round)));
      }
      std::this_thread::sleep_for(kStreamRound);
    }
    const std::int64_t ended = now_ns();
    slow.end_published();
    for (int c = 0; c < kConversations; ++c) {
      hub.bus()->broadcast(WsMessage::make("message.stream", turn_end(c, c + 1 == kConversations)));
    }
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while ((fast_at == 0 || slow.heard_at() == 0) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fast_at == 0) {
      state.SkipWithError("the fast client never got the turn's end");
      return;
    }
    const std::int64_t heard = slow.heard_at() != 0 ? slow.heard_at() : now_ns();
    fast_ms += static_cast<double>(fast_at - ended) / 1e6;
    slow_ms += static_cast<double>(heard - ended) / 1e6;
    fast.close();
    hub.shutdown();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["fast_end_ms"] = fast_ms / n;
  state.counters["slow_end_ms"] = slow_ms / n;
  state.counters["slow_lag_ms"] = (slow_ms - fast_ms) / n;
}
// 0: the slow client's receive buffer as the system sizes it, which holds
// some 100 KiB (6 s at the slow client's pace) where the server cannot see
// it; 16384: a receive buffer of 16 KiB, for a link that holds a second of
// its traffic.
BENCHMARK(BM_SlowClientTurnEnd)
    ->Arg(0)
    ->Arg(16384)
    ->Iterations(1)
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
    for (const char* buffer : {"0", "16384"}) {
      const auto run = fmt::format("BM_SlowClientTurnEnd/{}/iterations:1/real_time", buffer);
      const auto fast = reporter.mean(run, "fast_end_ms");
      const auto slow = reporter.mean(run, "slow_end_ms");
      if (!fast || !slow) continue;
      std::printf("%-36s %12.0f ms after the fast client (%.0f ms vs %.0f ms)\n",
                  fmt::format("slow client's turn end, rcvbuf {}", buffer).c_str(), *slow - *fast,
                  *slow, *fast);
    }
  });
}
