// The memory a long streamed reply costs: one prompt cycle of a 50 MB text
// reply in 4 KB content chunks, through the stream relay as a turn runs it
// (a real AgentRuntime channel with one lossless subscription, the relay on
// a strand of a two-thread loop, its rows written through the conversation
// repository into a WAL SQLite file under $TMPDIR), against the reply's own
// size. The events go to a bus that drops them: the sockets' share of the
// memory is the WebSocket manager's, bounded by its queues. The producer
// makes each chunk as it sends it, so the reply exists whole only where the
// relay keeps it.
//
//   BM_StreamedReply   one cycle per iteration; before it the process's
//                      freed memory is given back and its resident peak
//                      reset.
//
// Counters: reply_MB; growth_MB, the resident peak (VmHWM) above the
// resident size before the cycle; peak_over_reply, growth_MB / reply_MB.
// Built twice: on the C library's allocator and, as the server ships, on
// mimalloc (reply_memory_bench_mimalloc). Figures come from the release
// build:
//   build/release/bench/reply_memory_bench [--reply_mb=50]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/oneshot.h"
#include "conversation_seed.h"
#include "io_runner.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_common/id.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/stream_relay.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"
#include "server_log.h"
#include "smoke.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace events = quroui::ai_agent::events;
namespace conv = quroui::conversation;
using events::AgentStreamEvent;
using quroui::ai_agent::AgentRuntime;
using quroui::ai_agent::AgentSendError;

constexpr std::string_view kConversationId = "conv-reply-memory";
constexpr std::string_view kUserId = "u-reply-memory";
constexpr std::size_t kChunkBytes = 4096;

// The reply's size: 50 MB, `--reply_mb=N` MB, 1 MiB in smoke mode.
std::size_t& reply_bytes_setting() {
  static std::size_t bytes = 50'000'000;
  return bytes;
}
std::size_t reply_bytes() {
  return bench::smoke_mode() ? (std::size_t{1} << 20) : reply_bytes_setting();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "reply_memory_bench: %s\n", what.c_str());
  std::abort();
}

class DroppingBus final : public quroui::realtime::EventBroadcaster {
 public:
  void broadcast(quroui::api_types::WsMessage) override {}
};

quroui::db::Database seeded_database(const std::filesystem::path& dir) {
  return bench::seeded_conversation_database(dir, kUserId, kConversationId);
}

// Prose, one chunk of it; `seq` makes each chunk differ.
std::string chunk_text(std::size_t seq, std::size_t size) {
  static constexpr std::string_view kWords =
      "The parser now reports the line and column of every error, so a caller can point at it. ";
  std::string out = fmt::format("#{} ", seq);
  while (out.size() < size) out.append(kWords.substr(0, std::min(kWords.size(), size - out.size())));
  return out;
}

base::Task<void> produce(AgentRuntime runtime, std::size_t total,
                         base::OneshotSender<AgentSendError> send_done) {
  std::size_t sent = 0;
  for (std::size_t seq = 0; sent < total; ++seq) {
    std::string chunk = chunk_text(seq, std::min(kChunkBytes, total - sent));
    sent += chunk.size();
    co_await runtime.send(AgentStreamEvent::content(std::move(chunk)));
  }
  runtime.emit_finish("end");
  { auto returned = std::move(send_done); }
}

void BM_StreamedReply(benchmark::State& state) {
  const quroui::testkit::TempDir dir("quroui_reply_memory_bench");
  quroui::db::Database db = seeded_database(dir.path());
  auto repo = std::make_shared<quroui::db::SqliteConversationRepository>(db);
  auto runtime_state = std::make_shared<conv::ConversationRuntimeStateService>();
  auto bus = std::make_shared<DroppingBus>();
  AgentRuntime agent(std::string(kConversationId), "/tmp", AgentRuntime::kAcpEventCapacity);
  const std::size_t total = reply_bytes();
  double growth_mb = 0;
  int cycles = 0;
  for (auto _ : state) {
    bench::IoRunner relay_loop(2);
    bench::IoRunner agent_loop(1);
    const std::string turn_id = fmt::format("turn-{}", cycles);
    auto claim = conv::ConversationRuntimeStateService::try_claim_turn(runtime_state,
                                                                       kConversationId, turn_id);
    if (!claim) fail("the turn could not be claimed");
    agent.set_status(quroui::common::ConversationStatus::Running);
    auto receiver = agent.subscribe(base::Delivery::Lossless);
    auto [send_tx, send_rx] = base::oneshot<AgentSendError>();
    conv::StreamRelay relay =
        conv::StreamRelay(std::string(kConversationId), quroui::common::generate_short_id(),
                          turn_id, std::string(kUserId), repo, bus, nullptr)
            .with_runtime_state(runtime_state)
            .with_persistence(conv::RuntimePersistenceCoordinator(runtime_state));

    ::malloc_trim(0);
    const std::int64_t before = quroui::testkit::process_memory_kib(::getpid(), "VmRSS");
    if (!quroui::testkit::reset_resident_peak(::getpid())) fail("cannot reset the resident peak");
    auto relayed = asio::co_spawn(asio::make_strand(relay_loop.io()),
                                  conv::StreamRelay::consume_with_send_error(
                                      std::move(relay), std::move(receiver), std::move(send_rx)),
                                  asio::use_future);
    auto played =
        asio::co_spawn(agent_loop.io(), produce(agent, total, std::move(send_tx)), asio::use_future);
    played.get();
    const conv::RelayOutcome outcome = relayed.get();
    const std::int64_t peak = quroui::testkit::process_memory_kib(::getpid(), "VmHWM");
    claim->release();
    if (!std::holds_alternative<conv::RelayFinished>(outcome.kind)) fail("the relay did not end well");
    growth_mb += static_cast<double>(peak - before) / 1024.0;
    ++cycles;
  }
  auto stored = db.run_sync([](quroui::db::Connection& c)
                                -> std::expected<std::int64_t, quroui::db::DbError> {
    auto n = c.fetch_one<std::int64_t>(
        "SELECT COALESCE(MAX(LENGTH(CAST(content AS BLOB))), 0) FROM messages WHERE type = 'text'");
    if (!n) return std::unexpected(quroui::db::DbError::Query(n.error()));
    return *n;
  });
  if (!stored || static_cast<std::size_t>(*stored) < total) fail("the reply was not stored whole");
  const double reply_mb = static_cast<double>(total) / (1024.0 * 1024.0);
  state.counters["reply_MB"] = reply_mb;
  state.counters["growth_MB"] = cycles > 0 ? growth_mb / cycles : 0;
  state.counters["peak_over_reply"] = cycles > 0 ? growth_mb / cycles / reply_mb : 0;
  db.close_sync();
}
BENCHMARK(BM_StreamedReply)->Iterations(bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kReplyMb = "--reply_mb=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kReplyMb)) {
      reply_bytes_setting() = std::stoul(std::string(arg.substr(kReplyMb.size()))) * 1'000'000;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  bench::log_as_server();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
