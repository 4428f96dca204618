// The ACP event relay from an agent's stdout to the subscriber of its event
// channel: kEvents "agent_message_chunk" updates written as JSON-RPC lines
// into a pipe that `AcpProtocol` reads, through line decoding, the record
// read, the copy to the notification queue (drained by a reader task, as the
// session-event tracker does), the wire-log check (the filter at "info", so
// the chunk lines are DEBUG and must cost nothing), the translation and the
// send on the agent's event channel, to one lossless subscriber.
//
// Baseline, measured in the same run: the same bytes read from a pipe on the
// same io_context by a plain Asio stream descriptor and cut into lines by
// `base::LineDecoder`, each line "received" where it is cut.
//
// Arguments: the io_context's threads (1, 2) and the window, the lines a
// writer thread lets be in flight (written, not yet received): 1 gives the
// latency of one line alone, 32 the relay under load. Each chunk's text
// starts with its sequence number; latency runs from just before the line's
// write() to its receipt. After the runs the ratios to the baseline are
// printed (events/s and p99).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp_readers.h"
#include "base/queue.h"
#include "latency.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"
#include "quroui_ai_agent/protocol/acp/acp_protocol.h"
#include "quroui_runtime/spawn.h"
#include "ratio_reporter.h"
#include "server_log.h"
#include "stamped_chunks.h"

namespace {

namespace asio = boost::asio;
namespace acp = quroui::ai_agent::acp;
namespace events = quroui::ai_agent::events;
using quroui::ai_agent::AgentRuntime;

constexpr int kEvents = 128;  // lines per iteration

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One session/update line; its text starts with "#<seq> ".
std::string chunk_line(int seq) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"s1","update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"#{} {}"}}}}}}}})"
      "\n",
      seq, bench::kChunkFillers[static_cast<std::size_t>(seq) % bench::kChunkFillers.size()]);
}

const std::vector<std::string>& chunk_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kEvents; ++i) out.push_back(chunk_line(i));
    return out;
  }();
  return lines;
}

// What the writer and the receiving side of one run share.
struct Tally {
  std::vector<std::atomic<std::int64_t>> written_at =
      std::vector<std::atomic<std::int64_t>>(kEvents);
  std::vector<double> latency_us = std::vector<double>(kEvents);
  std::atomic<int> received{0};
  std::vector<double> samples_us;  // every iteration's latencies

  void receive(int seq) {
    if (seq < 0 || seq >= kEvents) return;
    const std::int64_t at =
        written_at[static_cast<std::size_t>(seq)].load(std::memory_order_acquire);
    latency_us[static_cast<std::size_t>(seq)] = static_cast<double>(now_ns() - at) / 1000.0;
    received.fetch_add(1, std::memory_order_release);
  }
};

// Writes every line into `fd`, keeping at most `window` lines unreceived,
// then waits until the last one is received.
void write_batch(int fd, Tally& tally, int window) {
  const auto& lines = chunk_lines();
  for (int seq = 0; seq < kEvents; ++seq) {
    while (seq - tally.received.load(std::memory_order_acquire) >= window)
      std::this_thread::yield();
    tally.written_at[static_cast<std::size_t>(seq)].store(now_ns(), std::memory_order_release);
    std::string_view line = lines[static_cast<std::size_t>(seq)];
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) std::abort();
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  while (tally.received.load(std::memory_order_acquire) < kEvents) std::this_thread::yield();
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fds[0], fds[1]};
}

// An io_context run by `threads` threads until stop().
class Runner {
 public:
  explicit Runner(int threads) {
    for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~Runner() { stop(); }
  void stop() {
    work_.reset();
    for (auto& t : pool_) t.join();
    pool_.clear();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> pool_;
};

// Runs the iterations: the writer writes a batch into `fd` per iteration
// while the receiving side counts into `tally`; then reports.
void drive(benchmark::State& state, int fd, Tally& tally) {
  const int window = static_cast<int>(state.range(1));
  for (auto _ : state) {
    tally.received.store(0, std::memory_order_release);
    std::thread writer([&] { write_batch(fd, tally, window); });
    writer.join();
    tally.samples_us.insert(tally.samples_us.end(), tally.latency_us.begin(),
                            tally.latency_us.end());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  const bench::Percentiles p = bench::percentiles(std::move(tally.samples_us));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
}

// ---- the client path ----

// The agent's side of the handshake: answers the first line (initialize),
// then reads and drops what the client writes until the client closes.
void fake_agent(int from_client, int to_client) {
  std::string got;
  char buffer[4096];
  bool answered = false;
  for (;;) {
    const ssize_t n = ::read(from_client, buffer, sizeof buffer);
    if (n <= 0) break;
    if (answered) continue;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.find('\n') == std::string::npos) continue;
    constexpr std::string_view kAnswer =
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})"
        "\n";
    if (::write(to_client, kAnswer.data(), kAnswer.size()) !=
        static_cast<ssize_t>(kAnswer.size())) {
      std::abort();
    }
    answered = true;
  }
}

void BM_AcpClient(benchmark::State& state) {
  const Pipe to_agent = make_pipe();
  const Pipe from_agent = make_pipe();
  std::thread agent(fake_agent, to_agent.read_end, from_agent.write_end);

  Tally tally;
  Runner runner(static_cast<int>(state.range(0)));
  auto runtime = std::make_optional<AgentRuntime>("c1", "/tmp", AgentRuntime::kAcpEventCapacity);
  asio::co_spawn(
      runner.io(),
      bench::read_events(runtime->subscribe(base::Delivery::Lossless),
                         [&tally](const events::AgentStreamEvent& event) {
                           if (const auto* content = event.get_if<events::EventType::Content>()) {
                             tally.receive(bench::sequence_of(content->content));
                           }
                         }),
      asio::detached);
  auto [note_tx, note_rx] = base::bounded_queue<acp::SessionNotification>(256);
  auto [perm_tx, perm_rx] = base::bounded_queue<acp::PermissionRequest>(32);
  asio::co_spawn(runner.io(), bench::drain_queue(std::move(note_rx)), asio::detached);

  using quroui::ai_agent::PipeReader;
  using quroui::ai_agent::PipeWriter;
  using quroui::runtime::ChildPipe;
  auto connected = asio::co_spawn(runner.io(),
                                  acp::AcpProtocol::connect(
                                      std::make_unique<PipeWriter>(ChildPipe(to_agent.write_end)),
                                      std::make_unique<PipeReader>(ChildPipe(from_agent.read_end)),
                                      {.events = *runtime,
                                       .permissions = std::move(perm_tx),
                                       .notifications = std::move(note_tx)}),
                                  asio::use_future)
                       .get();
  if (!connected) {
    state.SkipWithError(connected.error().to_string().c_str());
  } else {
    drive(state, from_agent.write_end, tally);
  }

  // The agent's output ends, the connection lets go of the channels, and
  // the reader tasks end with them.
  ::close(from_agent.write_end);
  if (connected) connected->reset();
  runtime.reset();
  runner.stop();
  agent.join();
  ::close(to_agent.read_end);
}

// ---- the baseline: read and cut into lines ----

void BM_Baseline_RawLines(benchmark::State& state) {
  const Pipe pipe = make_pipe();
  Tally tally;
  Runner runner(static_cast<int>(state.range(0)));
  asio::posix::stream_descriptor reader(runner.io(), pipe.read_end);
  asio::co_spawn(
      runner.io(),
      bench::read_raw_lines(
          reader, [&tally](std::string_view line) { tally.receive(bench::sequence_of(line)); }),
      asio::detached);
  drive(state, pipe.write_end, tally);
  ::close(pipe.write_end);
  runner.stop();
}

void configurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "window"});
  for (int threads : {1, 2}) {
    for (int window : {1, 32}) b->Args({threads, window});
  }
  b->UseRealTime();
}

BENCHMARK(BM_AcpClient)->Apply(configurations);
BENCHMARK(BM_Baseline_RawLines)->Apply(configurations);

}  // namespace

int main(int argc, char** argv) {
  bench::log_as_server();
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    std::printf("client path against the raw line reader of the same run:\n");
    for (int threads : {1, 2}) {
      for (int window : {1, 32}) {
        const std::string args = fmt::format("threads:{}/window:{}/real_time", threads, window);
        reporter.print_ratio("BM_AcpClient/" + args, "BM_Baseline_RawLines/" + args,
                             "items_per_second", "events/s");
        reporter.print_ratio("BM_AcpClient/" + args, "BM_Baseline_RawLines/" + args, "p99_us",
                             "p99 us");
      }
    }
  });
}
