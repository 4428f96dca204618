// The stream relay end to end, for one conversation: an agent's events go
// out on a real AgentRuntime channel (one lossless subscription, capacity
// 256) to the StreamRelay, which stores rows through its persistence adapter
// (write gate on, the conversation repository over a WAL SQLite file in a
// temporary directory) and forwards every event over the real event bus, the
// bridge and the WebSocket manager to a loopback client on 127.0.0.1 that
// reads the "message.stream" frames.
//
// One iteration is one prompt cycle of 10,000 events, as agents stream
// them: blocks of a few thinking events, a text segment of 200 content
// chunks (20 to 40 bytes each), a tool call (running, then completed, same
// call id) and a warning tip, ending with finish. Each cycle has a relay of
// its own (new msg_id, new turn) over the same conversation. Every event
// carries "#<seq>" (in the chunk, the thinking text, the tool call's
// description, the tip, the finish's session id), so the client matches each
// frame to the moment the producer sent its event. The producer (the
// agent's side) runs on a loop of its own; the relay, the server and the
// bridge share the hub's two threads, as they share the server's loop on a
// two-core machine; the relay runs on a strand of its own, as a turn does on
// its request's strand; the
// database writes run on its blocking pool. The file lives under $TMPDIR:
// on a tmpfs no commit waits for the disk.
//
// Figures of BM_Relay:
//   items_per_second     events in / time from the first send until the client
//                        has read the finish frame (manual time)
//   p50_us, p99_us       event sent by the producer -> its frame read by the
//                        client's thread
//   arrival_p50_us,      event sent by the producer -> its frame in the
//   arrival_p99_us       client's socket (the kernel's receive stamp of the
//                        newest segment of the read that returned it): the
//                        server's part, without the time the client's own
//                        thread takes to wake up and run
//   commit_lag_p99_us    event sent -> commit of the newest row write that
//                        carries it: a message INSERT or UPDATE whose bound
//                        values hold "#<seq>" (the highest seq in the row),
//                        stamped when SQLite finishes the statement in
//                        autocommit or finishes the COMMIT of its
//                        transaction (sqlite3_trace_v2 on every connection)
//   lost_frames          frames with a sequence number that never arrived;
//                        lost_finish the cycles whose finish frame was lost
//                        (such a cycle ends at the last frame the client
//                        read)
//   rss_*_MB             VmRSS after the first cycle, after the fifth, after
//                        the last
//   stored_B_per_segment content column bytes of the text rows / text rows;
//   text_B_per_segment   the chunk text they hold; db_B_per_segment the
//                        growth of page_count * page_size / text rows
//   finalize_us          finish frame read -> the relay has returned
//                        (finalisation and completion, outside the timing)
//   commits/cycle        row writes committed per cycle; sql_ms/cycle the
//                        time SQLite spent in statements per cycle;
//                        steps/cycle the statements and frames recorded
//   db_hop_us            an empty job's round trip from the hub's loop to
//                        the database's blocking pool and back (after the
//                        cycles)
//
// Baseline (BM_Baseline_Bare), in the same run: the statements and
// transactions the relay made in its first recorded cycle (traced with their
// bound values; message ids renamed per cycle), replayed in the same order
// on one bare SQLite connection with cached prepared statements, and the
// same frame texts sent in between, in the same order, through the bare
// Beast server of ws_fanout_bench to the same kind of client. An event's
// clock starts where the replay reaches the steps that precede its frame.
// The baseline needs BM_Relay to have run first in the same process.
//
// Argument `window`: 0 lets the producer run as far ahead as the channel
// lets it (throughput); 32 keeps at most 32 events ahead of the client
// (latency under a steady stream).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/oneshot.h"
#include "conversation_seed.h"
#include "latency.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_common/id.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/stream_relay.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/conversation_repository.h"
#include "ratio_reporter.h"
#include "raw_sqlite.h"
#include "server_log.h"
#include "smoke.h"
#include "stamped_chunks.h"
#include "stamped_ws_client.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "ws_loopback.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace conv = quroui::conversation;
namespace events = quroui::ai_agent::events;
using events::AgentStreamEvent;
using events::EventType;
using quroui::ai_agent::AgentRuntime;
using quroui::ai_agent::AgentSendError;

constexpr std::string_view kConversationId = "conv-relay-bench";
constexpr std::string_view kUserId = "u-relay-bench";
constexpr int kThinkingPerBlock = 3;
constexpr int kChunksPerSegment = 200;

// 100 cycles of 10,000 events (1,000,000 events per run); 2 of 2,000 in
// smoke mode, which only checks that every path still runs.
int events_per_cycle() { return bench::smoke_mode() ? 2'000 : 10'000; }
int cycle_count() { return bench::smoke_mode() ? 2 : 100; }

[[noreturn]] void relay_bench_fail(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::abort();
}

// ---- the workload ----

// Chunk texts: with "#<seq> " in front, 20 to 40 bytes.
constexpr std::array<std::string_view, 6> kRelayChunkTexts = {
    "The parser now",  "reports the line and column", "of every error,",
    "so a caller can", "point at it; next I update",  "the tests to cover it.",
};

AgentStreamEvent thinking_event(int seq) {
  return AgentStreamEvent::make<EventType::Thinking>(
      {.content = fmt::format("#{} Looking at how errors are reported", seq),
       .subject = std::nullopt,
       .duration = std::nullopt,
       .status = std::nullopt});
}

AgentStreamEvent tool_event(int seq, std::string call_id, events::ToolCallStatus status) {
  events::ToolCallEventData call;
  call.call_id = std::move(call_id);
  call.name = "run_shell_command";
  call.args = base::Json{{"command", "ctest --test-dir build -R parse"}};
  call.status = status;
  if (status == events::ToolCallStatus::Completed) call.output = "100% tests passed, 0 failed";
  call.description = fmt::format("#{} Running the parser tests", seq);
  return AgentStreamEvent::make<EventType::ToolCall>(std::move(call));
}

AgentStreamEvent tip_event(int seq) {
  events::TipsEventData tip;
  tip.type = events::TipType::Warning;
  tip.content = fmt::format("#{} The context window is 80% full", seq);
  return AgentStreamEvent::make<EventType::Tips>(std::move(tip));
}

// The events of cycle `cycle` but its finish (the producer ends the turn
// itself): `n - 1` events, seq 0 to n - 2. `text_bytes` gets the chunk
// text they stream.
std::vector<AgentStreamEvent> cycle_events(int cycle, int n, std::int64_t& text_bytes) {
  std::vector<AgentStreamEvent> out;
  out.reserve(static_cast<std::size_t>(n));
  const int last = n - 1;
  int seq = 0;
  for (int block = 0; seq < last; ++block) {
    for (int i = 0; i < kThinkingPerBlock && seq < last; ++i) out.push_back(thinking_event(seq++));
    for (int i = 0; i < kChunksPerSegment && seq < last; ++i) {
      std::string chunk = fmt::format(
          "#{} {}", seq, kRelayChunkTexts[static_cast<std::size_t>(seq) % kRelayChunkTexts.size()]);
      text_bytes += static_cast<std::int64_t>(chunk.size());
      out.push_back(AgentStreamEvent::content(std::move(chunk)));
      ++seq;
    }
    const std::string call_id = fmt::format("call-{}-{}", cycle, block);
    if (seq < last) out.push_back(tool_event(seq++, call_id, events::ToolCallStatus::Running));
    if (seq < last) out.push_back(tool_event(seq++, call_id, events::ToolCallStatus::Completed));
    if (seq < last) out.push_back(tip_event(seq++));
  }
  return out;
}

// ---- what the client sees, what the database commits ----

// The clocks of one run, shared by the producer, the client, the SQLite
// trace and the benchmark thread.
struct Tally {
  Tally(int events, int cycles)
      : sent_at(static_cast<std::size_t>(events)),
        // Sized (and touched) up front, so that the samples do not show up
        // as growth of the process.
        latency_us(static_cast<std::size_t>(events) * static_cast<std::size_t>(cycles), 0.0),
        arrival_us(latency_us.size(), 0.0),
        commit_lag_us(latency_us.size() / 4, 0.0),
        events_(events) {}

  // When the producer sent each event of the current cycle.
  std::vector<std::atomic<std::int64_t>> sent_at;
  // seq + 1 of the newest frame the client has read this cycle.
  std::atomic<int> received{0};
  // Frames with a sequence number read this cycle.
  std::atomic<int> frames{0};
  // When the client read the finish frame of this cycle; 0 before.
  std::atomic<std::int64_t> terminal_at{0};
  // When the client read the newest frame of this cycle; 0 before.
  std::atomic<std::int64_t> last_frame_at{0};
  // Time SQLite spent running the traced statements, all cycles.
  std::atomic<std::int64_t> sql_ns{0};

  // Written on the client's thread only, read once the client is gone.
  std::vector<double> latency_us;
  std::vector<double> arrival_us;
  std::size_t latency_count = 0;

  std::mutex lag_mu;
  std::vector<double> commit_lag_us;
  std::size_t lag_count = 0;

  void begin_cycle() {
    received.store(0, std::memory_order_release);
    frames.store(0, std::memory_order_release);
    terminal_at.store(0, std::memory_order_release);
    last_frame_at.store(0, std::memory_order_release);
  }
  void stamp_send(int seq) {
    sent_at[static_cast<std::size_t>(seq)].store(bench::monotonic_ns(), std::memory_order_release);
  }
  bool valid(int seq) const { return seq >= 0 && seq < events_; }

  void on_frame(std::string_view text, std::int64_t arrival, std::int64_t now) {
    const int seq = bench::sequence_of(text);
    if (!valid(seq)) return;
    const std::int64_t sent =
        sent_at[static_cast<std::size_t>(seq)].load(std::memory_order_acquire);
    if (latency_count < latency_us.size()) {
      latency_us[latency_count] = static_cast<double>(now - sent) / 1000.0;
      arrival_us[latency_count] = static_cast<double>(arrival - sent) / 1000.0;
      ++latency_count;
    }
    frames.fetch_add(1, std::memory_order_relaxed);
    received.store(seq + 1, std::memory_order_release);
    last_frame_at.store(now, std::memory_order_release);
    if (seq == events_ - 1) terminal_at.store(now, std::memory_order_release);
  }

  void on_commit(int seq) {
    if (!valid(seq)) return;
    const std::int64_t now = bench::monotonic_ns();
    const std::int64_t sent =
        sent_at[static_cast<std::size_t>(seq)].load(std::memory_order_acquire);
    std::lock_guard lock(lag_mu);
    if (lag_count < commit_lag_us.size()) {
      commit_lag_us[lag_count++] = static_cast<double>(now - sent) / 1000.0;
    }
  }

  // Waits until the client has read the finish frame; false when it has
  // not after `ended` turned true and a few more seconds.
  template <class Ended>
  bool wait_for_terminal(Ended ended) const {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (terminal_at.load(std::memory_order_acquire) == 0) {
      if (!deadline && ended())
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      if (deadline && std::chrono::steady_clock::now() > *deadline) return false;
      // The client stamps the frame itself: sleeping here costs the
      // figures nothing and leaves the cores to the code measured.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  int events_;
};

// A value bound to a traced statement.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// One step of a recorded cycle: a statement with its values, or a frame.
struct SqlStep {
  std::string sql;
  std::vector<SqlValue> values;
};
struct FrameStep {
  std::shared_ptr<const std::string> text;
  int seq = -1;
};
using CycleStep = std::variant<SqlStep, FrameStep>;

// The steps of the cycle being recorded, in the order the relay made them.
class StepRecorder {
 public:
  bool on() const { return on_.load(std::memory_order_acquire); }
  void start() { on_.store(true, std::memory_order_release); }
  void stop() { on_.store(false, std::memory_order_release); }
  void add(CycleStep step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<CycleStep> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return steps_.size();
  }

 private:
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  std::vector<CycleStep> steps_;
};

// The values the parameters of `sql` took, by parameter number, from its
// expanded form (sqlite3_expanded_sql: the same text with each parameter
// replaced by a literal). A '?' is numbered one past the largest number
// before it, as SQLite numbers it; a '?N' is N, and N again each time it
// comes back.
std::vector<SqlValue> bound_values(std::string_view sql, std::string_view expanded) {
  std::vector<SqlValue> values;
  std::size_t j = 0;
  for (std::size_t i = 0; i < sql.size() && j < expanded.size(); ++i) {
    if (sql[i] != '?') {
      ++j;
      continue;
    }
    std::size_t number = 0;
    while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      number = number * 10 + static_cast<std::size_t>(sql[++i] - '0');
    }
    if (number == 0) number = values.size() + 1;
    SqlValue value;
    if (expanded[j] == '\'') {
      std::string text;
      for (++j; j < expanded.size(); ++j) {
        if (expanded[j] == '\'') {
          if (j + 1 < expanded.size() && expanded[j + 1] == '\'') {
            text.push_back('\'');
            ++j;
            continue;
          }
          ++j;
          break;
        }
        text.push_back(expanded[j]);
      }
      value = std::move(text);
    } else if (expanded.substr(j, 4) == "NULL") {
      j += 4;
    } else {
      std::size_t end = j;
      bool real = false;
      while (end < expanded.size() &&
             std::string_view("-+0123456789.eE").find(expanded[end]) != std::string_view::npos) {
        real = real || expanded[end] == '.' || expanded[end] == 'e' || expanded[end] == 'E';
        ++end;
      }
      const std::string literal(expanded.substr(j, end - j));
      if (real) {
        value = std::stod(literal);
      } else {
        value = static_cast<std::int64_t>(std::stoll(literal));
      }
      j = end;
    }
    if (values.size() < number) values.resize(number);
    values[number - 1] = std::move(value);
  }
  return values;
}

// The highest "#<seq>" in `text` (the newest event a row carries); -1 for
// none.
int last_sequence_of(std::string_view text) {
  const std::size_t hash = text.rfind('#');
  return hash == std::string_view::npos ? -1 : bench::sequence_of(text.substr(hash));
}

// The SQLite trace of the connections the measured code writes through:
// the commit lag of every message write, and every statement with its
// values while the recorder is on.
class SqlTap {
 public:
  SqlTap(Tally& tally, StepRecorder* recorder) : tally_(tally), recorder_(recorder) {}
  SqlTap(const SqlTap&) = delete;
  SqlTap& operator=(const SqlTap&) = delete;

  // Traces `db` until it closes; the tap must outlive it.
  void attach(sqlite3* db) {
    connections_.push_back(std::make_unique<Traced>(Traced{this, -1}));
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &SqlTap::on_trace, connections_.back().get());
  }

 private:
  // A traced connection: the newest seq its open transaction has written.
  struct Traced {
    SqlTap* tap;
    int pending_seq;
  };

  static int on_trace(unsigned type, void* context, void* p, void* x) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    auto* traced = static_cast<Traced*>(context);
    traced->tap->tally_.sql_ns.fetch_add(*static_cast<sqlite3_int64*>(x),
                                         std::memory_order_relaxed);
    traced->tap->finished(*traced, static_cast<sqlite3_stmt*>(p));
    return 0;
  }

  void finished(Traced& traced, sqlite3_stmt* stmt) {
    const std::string_view sql = sqlite3_sql(stmt);
    const bool message_write =
        sql.starts_with("INSERT INTO messages") || sql.starts_with("UPDATE messages");
    const bool recording = recorder_ != nullptr && recorder_->on();
    std::string expanded;
    if (message_write || recording) {
      char* text = sqlite3_expanded_sql(stmt);
      if (text != nullptr) expanded = text;
      sqlite3_free(text);
    }
    if (recording) recorder_->add(SqlStep{std::string(sql), bound_values(sql, expanded)});
    if (message_write) {
      const int seq = last_sequence_of(expanded);
      if (sqlite3_get_autocommit(sqlite3_db_handle(stmt)) != 0) {
        tally_.on_commit(seq);
      } else {
        traced.pending_seq = std::max(traced.pending_seq, seq);
      }
    } else if (sql.starts_with("COMMIT") || sql.starts_with("END")) {
      if (traced.pending_seq >= 0) tally_.on_commit(traced.pending_seq);
      traced.pending_seq = -1;
    } else if (sql.starts_with("ROLLBACK")) {
      traced.pending_seq = -1;
    }
  }

  Tally& tally_;
  StepRecorder* recorder_;
  std::vector<std::unique_ptr<Traced>> connections_;
};

// The relay's event bus: the real one, with every frame also recorded while
// the recorder is on.
class TappedBus final : public quroui::realtime::EventBroadcaster {
 public:
  TappedBus(std::shared_ptr<quroui::realtime::EventBroadcaster> bus, StepRecorder& recorder)
      : bus_(std::move(bus)), recorder_(recorder) {}

  void broadcast(quroui::api_types::WsMessage message) override {
    if (recorder_.on()) {
      auto text = std::make_shared<std::string>();
      base::append_json(*text, message);
      const int seq = bench::sequence_of(*text);
      recorder_.add(FrameStep{std::move(text), seq});
    }
    bus_->broadcast(std::move(message));
  }

 private:
  std::shared_ptr<quroui::realtime::EventBroadcaster> bus_;
  StepRecorder& recorder_;
};

// The first cycle the relay recorded, for the baseline.
StepRecorder& recorded_cycle() {
  static StepRecorder recorder;
  return recorder;
}

// ---- the run's files and figures ----

std::int64_t rss_kb() { return quroui::testkit::process_memory_kib(::getpid(), "VmRSS"); }

quroui::db::Database seeded_database(const fs::path& dir) {
  return bench::seeded_conversation_database(dir, kUserId, kConversationId);
}

template <class T>
T query_one(const quroui::db::Database& db, const char* sql) {
  auto got = db.run_sync([sql](quroui::db::Connection& c) -> std::expected<T, quroui::db::DbError> {
    auto value = c.fetch_one<T>(sql);
    if (!value) return std::unexpected(quroui::db::DbError::Query(value.error()));
    return std::move(*value);
  });
  if (!got) relay_bench_fail(got.error().message());
  return std::move(*got);
}

std::int64_t database_bytes(const quroui::db::Database& db) {
  return query_one<std::int64_t>(db, "PRAGMA page_count") *
         query_one<std::int64_t>(db, "PRAGMA page_size");
}

// Every connection the pool may open, opened now and traced by `tap`.
void trace_pool(const quroui::db::Database& db, SqlTap& tap) {
  std::vector<quroui::db::PooledConnection> held;
  for (std::size_t i = 0; i < db.pool().options().max_connections; ++i) {
    auto conn = db.pool().acquire();
    if (!conn) relay_bench_fail("acquire a connection to trace");
    tap.attach((*conn)->handle());
    held.push_back(std::move(*conn));
  }
}

// The mean round trip, in microseconds, of an empty database job awaited
// from `io`: the hand-off to the blocking pool and back that every row
// write of the relay pays on top of SQLite's own time.
base::Task<double> relay_bench_db_hop(quroui::db::Database db, int rounds) {
  const std::int64_t started = bench::monotonic_ns();
  for (int i = 0; i < rounds; ++i) {
    auto done = co_await db.run(
        [](quroui::db::Connection&) -> std::expected<void, quroui::db::DbError> { return {}; });
    if (!done) relay_bench_fail(done.error().message());
  }
  co_return static_cast<double>(bench::monotonic_ns() - started) / 1000.0 / rounds;
}

// The loopback client of a run: one connection reading every frame into
// `tally`.
std::unique_ptr<bench::StampedWsClient> relay_client(std::uint16_t port, Tally& tally) {
  return std::make_unique<bench::StampedWsClient>(
      port, "/ws", [&tally](std::string_view text, std::int64_t arrival, std::int64_t read) {
        tally.on_frame(text, arrival, read);
      });
}

// The 50th and 99th percentiles of the first `count` samples as counters
// `<prefix>p50_us` and `<prefix>p99_us`.
void report_percentiles(benchmark::State& state, const std::vector<double>& samples,
                        std::size_t count, const std::string& prefix) {
  const bench::Percentiles p = bench::percentiles(
      std::vector<double>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count)));
  state.counters[prefix + "p50_us"] = p.p50_us;
  state.counters[prefix + "p99_us"] = p.p99_us;
}

void report_latencies(benchmark::State& state, Tally& tally) {
  report_percentiles(state, tally.latency_us, tally.latency_count, "");
  report_percentiles(state, tally.arrival_us, tally.latency_count, "arrival_");
  report_percentiles(state, tally.commit_lag_us, tally.lag_count, "commit_lag_");
  const double cycles = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["commits/cycle"] = static_cast<double>(tally.lag_count) / cycles;
  state.counters["sql_ms/cycle"] =
      static_cast<double>(tally.sql_ns.load(std::memory_order_relaxed)) / 1e6 / cycles;
}

// ---- the relay ----

// Plays the agent of one cycle: sends every event on the channel (waiting
// while the relay's lossless subscription is full, and, with a window,
// while the client is `window` events behind), ends the turn with finish,
// then drops its end of the send channel as a prompt send does once it
// has returned.
base::Task<void> relay_bench_agent(AgentRuntime runtime,
                                   std::shared_ptr<const std::vector<AgentStreamEvent>> script,
                                   base::OneshotSender<AgentSendError> send_done, Tally* tally,
                                   int window) {
  auto executor = co_await asio::this_coro::executor;
  const int finish_seq = static_cast<int>(script->size());
  for (int seq = 0; seq <= finish_seq; ++seq) {
    while (window > 0 && seq - tally->received.load(std::memory_order_acquire) >= window) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    tally->stamp_send(seq);
    if (seq == finish_seq) {
      runtime.emit_finish(fmt::format("#{}", seq));
    } else {
      AgentStreamEvent event = (*script)[static_cast<std::size_t>(seq)];
      co_await runtime.send(std::move(event));
    }
  }
  // The send has returned: the relay may now tell a stream without a
  // terminal event from a slow one.
  { auto returned = std::move(send_done); }
}

void BM_Relay(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const int n = events_per_cycle();
  const quroui::testkit::TempDir dir("quroui_relay_bench");
  auto tally = std::make_unique<Tally>(n, cycle_count());

  bench::HubServer hub(2);
  if (!hub.ok()) {
    state.SkipWithError(hub.error().c_str());
    return;
  }
  // Only the first run records its first cycle for the baseline.
  StepRecorder& recorder = recorded_cycle();
  const bool record = recorder.size() == 0;
  SqlTap tap(*tally, &recorder);
  quroui::db::Database db = seeded_database(dir.path());
  trace_pool(db, tap);
  auto repo = std::make_shared<quroui::db::SqliteConversationRepository>(db);
  auto runtime_state = std::make_shared<conv::ConversationRuntimeStateService>();
  auto bus = std::make_shared<TappedBus>(hub.bus(), recorder);
  auto client = relay_client(hub.port(), *tally);
  hub.wait_for_clients(1);
  bench::IoRunner agent_loop(1);
  AgentRuntime agent(std::string(kConversationId), "/tmp", AgentRuntime::kAcpEventCapacity);

  const std::int64_t db_bytes_before = database_bytes(db);
  std::int64_t text_bytes = 0;
  std::int64_t lost = 0;
  std::int64_t finish_lost = 0;
  double finalize_us = 0;
  std::vector<std::int64_t> rss;
  int cycle = 0;
  for (auto _ : state) {
    auto script =
        std::make_shared<const std::vector<AgentStreamEvent>>(cycle_events(cycle, n, text_bytes));
    const std::string turn_id = fmt::format("turn-{}", cycle);
    auto claim = conv::ConversationRuntimeStateService::try_claim_turn(runtime_state,
                                                                       kConversationId, turn_id);
    if (!claim) relay_bench_fail("the turn could not be claimed");
    tally->begin_cycle();
    agent.set_status(quroui::common::ConversationStatus::Running);
    auto receiver = agent.subscribe(base::Delivery::Lossless);
    auto [send_tx, send_rx] = base::oneshot<AgentSendError>();
    conv::StreamRelay relay =
        conv::StreamRelay(std::string(kConversationId), quroui::common::generate_short_id(),
                          turn_id, std::string(kUserId), repo, bus, nullptr)
            .with_runtime_state(runtime_state)
            .with_persistence(conv::RuntimePersistenceCoordinator(runtime_state));
    if (record && cycle == 0) recorder.start();

    const std::int64_t started = bench::monotonic_ns();
    // On a strand, as the server runs a turn on the strand of the request
    // that started it.
    auto relayed = asio::co_spawn(asio::make_strand(hub.io()),
                                  conv::StreamRelay::consume_with_send_error(
                                      std::move(relay), std::move(receiver), std::move(send_rx)),
                                  asio::use_future);
    auto played = asio::co_spawn(
        agent_loop.io(), relay_bench_agent(agent, script, std::move(send_tx), tally.get(), window),
        asio::use_future);
    const bool arrived = tally->wait_for_terminal(
        [&] { return relayed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // A finish frame the hub dropped ends the cycle at the last frame the
    // client did read; the loss is counted.
    const std::int64_t terminal = arrived ? tally->terminal_at.load(std::memory_order_acquire)
                                          : tally->last_frame_at.load(std::memory_order_acquire);
    played.get();
    const conv::RelayOutcome outcome = relayed.get();
    const std::int64_t returned = bench::monotonic_ns();
    recorder.stop();
    claim->release();
    if (!arrived) ++finish_lost;
    if (terminal == 0) {
      state.SkipWithError("no frame of the cycle reached the client");
      break;
    }
    if (const auto* error = std::get_if<conv::RelayError>(&outcome.kind)) {
      const std::string why = fmt::format(
          "cycle {}: the relay ended with an error ({})", cycle,
          error->code ? std::string(quroui::api_types::debug_name(*error->code)) : "no code");
      state.SkipWithError(why.c_str());
      break;
    }
    if (std::holds_alternative<conv::RelayChannelClosed>(outcome.kind)) {
      state.SkipWithError(fmt::format("cycle {}: the relay saw the channel close", cycle).c_str());
      break;
    }
    state.SetIterationTime(static_cast<double>(terminal - started) / 1e9);
    finalize_us += static_cast<double>(returned - terminal) / 1000.0;
    lost += n - tally->frames.load(std::memory_order_acquire);
    rss.push_back(rss_kb());
    ++cycle;
  }
  state.counters["db_hop_us"] =
      asio::co_spawn(hub.io(), relay_bench_db_hop(db, 1000), asio::use_future).get();
  client->close();
  bus.reset();
  hub.shutdown();

  if (cycle > 0) {
    const auto segments = query_one<std::int64_t>(
        db,
        "SELECT COUNT(*) FROM messages WHERE conversation_id = 'conv-relay-bench' AND "
        "type = 'text'");
    const auto stored = query_one<std::int64_t>(
        db,
        "SELECT COALESCE(SUM(LENGTH(CAST(content AS BLOB))), 0) FROM messages WHERE "
        "conversation_id = 'conv-relay-bench' AND type = 'text'");
    const double per_segment = segments > 0 ? 1.0 / static_cast<double>(segments) : 0.0;
    state.counters["stored_B_per_segment"] = static_cast<double>(stored) * per_segment;
    state.counters["text_B_per_segment"] = static_cast<double>(text_bytes) * per_segment;
    state.counters["db_B_per_segment"] =
        static_cast<double>(database_bytes(db) - db_bytes_before) * per_segment;
    state.counters["rss_first_MB"] = static_cast<double>(rss.front()) / 1024.0;
    state.counters["rss_5th_MB"] =
        static_cast<double>(rss[std::min<std::size_t>(4, rss.size() - 1)]) / 1024.0;
    state.counters["rss_last_MB"] = static_cast<double>(rss.back()) / 1024.0;
    state.counters["lost_frames"] = static_cast<double>(lost);
    state.counters["lost_finish"] = static_cast<double>(finish_lost);
    state.counters["finalize_us"] = finalize_us / cycle;
    if (record) {
      state.counters["steps/cycle"] = static_cast<double>(recorder.size());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(cycle) * n);
  report_latencies(state, *tally);
  db.close_sync();
}

// ---- the baseline ----

// A recorded statement prepared once on the bare connection.
class ReplayStatement {
 public:
  ReplayStatement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      bench::sqlite_failure(fmt::format("prepare {}: {}", sql, sqlite3_errmsg(db)));
    }
  }
  ~ReplayStatement() { sqlite3_finalize(stmt_); }
  ReplayStatement(const ReplayStatement&) = delete;
  ReplayStatement& operator=(const ReplayStatement&) = delete;

  // Binds `values` and steps through every row.
  void run(const std::vector<SqlValue>& values) {
    int index = 0;
    for (const SqlValue& value : values) {
      ++index;
      if (const auto* text = std::get_if<std::string>(&value)) {
        sqlite3_bind_text(stmt_, index, text->data(), static_cast<int>(text->size()),
                          SQLITE_TRANSIENT);
      } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        sqlite3_bind_int64(stmt_, index, *integer);
      } else if (const auto* real = std::get_if<double>(&value)) {
        sqlite3_bind_double(stmt_, index, *real);
      } else {
        sqlite3_bind_null(stmt_, index);
      }
    }
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) bench::sqlite_failure(sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The steps of one event: what the relay did after the previous event's
// frame, up to and including this event's frame (`seq` -1: the steps after
// the last frame with a sequence number).
struct EventSteps {
  int seq = -1;
  std::vector<CycleStep> steps;
};

// The recorded cycle cut at its frames with a sequence number, message ids
// renamed for cycle `cycle` so that every replay inserts new rows.
std::vector<EventSteps> replay_script(const std::vector<CycleStep>& recorded, int cycle) {
  std::unordered_set<std::string> ids;
  for (const CycleStep& step : recorded) {
    const auto* sql = std::get_if<SqlStep>(&step);
    if (sql && sql->sql.starts_with("INSERT INTO messages") && !sql->values.empty()) {
      if (const auto* id = std::get_if<std::string>(&sql->values.front())) ids.insert(*id);
    }
  }
  const std::string suffix = fmt::format("-b{}", cycle);
  std::vector<EventSteps> out(1);
  for (const CycleStep& step : recorded) {
    if (const auto* frame = std::get_if<FrameStep>(&step)) {
      out.back().steps.push_back(*frame);
      if (frame->seq >= 0) {
        out.back().seq = frame->seq;
        out.emplace_back();
      }
      continue;
    }
    SqlStep sql = std::get<SqlStep>(step);
    for (SqlValue& value : sql.values) {
      auto* text = std::get_if<std::string>(&value);
      if (text && ids.contains(*text)) *text += suffix;
    }
    out.back().steps.emplace_back(std::in_place_type<SqlStep>, std::move(sql));
  }
  return out;
}

void BM_Baseline_Bare(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const int n = events_per_cycle();
  const std::vector<CycleStep> recorded = recorded_cycle().steps();
  if (recorded.empty()) {
    state.SkipWithError("BM_Relay must run first in the same process (it records the cycle)");
    return;
  }
  const quroui::testkit::TempDir dir("quroui_relay_bench_bare");
  seeded_database(dir.path()).close_sync();
  auto tally = std::make_unique<Tally>(n, cycle_count());
  SqlTap tap(*tally, nullptr);
  bench::RawConnection raw(dir.path() / quroui::db::kDatabaseFileName);
  tap.attach(raw.get());
  std::unordered_map<std::string, std::unique_ptr<ReplayStatement>> statements;
  for (const CycleStep& step : recorded) {
    if (const auto* sql = std::get_if<SqlStep>(&step); sql && !statements.contains(sql->sql)) {
      statements.emplace(sql->sql, std::make_unique<ReplayStatement>(raw.get(), sql->sql));
    }
  }

  bench::IoRunner server_loop(2);
  bench::BareWsServer server(server_loop.io());
  auto client = relay_client(server.port(), *tally);
  server.wait_for_clients(1);

  auto run_steps = [&](const std::vector<CycleStep>& steps) {
    for (const CycleStep& step : steps) {
      if (const auto* frame = std::get_if<FrameStep>(&step)) {
        server.broadcast_shared(frame->text);
      } else {
        const auto& sql = std::get<SqlStep>(step);
        statements.at(sql.sql)->run(sql.values);
      }
    }
  };

  int cycle = 0;
  for (auto _ : state) {
    const std::vector<EventSteps> script = replay_script(recorded, cycle);
    tally->begin_cycle();
    const std::int64_t started = bench::monotonic_ns();
    for (const EventSteps& event : script) {
      if (event.seq < 0) continue;
      while (window > 0 && event.seq - tally->received.load(std::memory_order_acquire) >= window) {
        std::this_thread::yield();
      }
      tally->stamp_send(event.seq);
      run_steps(event.steps);
    }
    run_steps(script.back().steps);
    if (!tally->wait_for_terminal([] { return true; })) {
      state.SkipWithError("the finish frame never reached the client");
      break;
    }
    state.SetIterationTime(
        static_cast<double>(tally->terminal_at.load(std::memory_order_acquire) - started) / 1e9);
    ++cycle;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(cycle) * n);
  client->close();
  server.close_and_wait();
  server_loop.stop_now();
  report_latencies(state, *tally);
}

void relay_bench_windows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"window"})->Arg(0)->Arg(32);
  b->Iterations(cycle_count())->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Relay)->Apply(relay_bench_windows);
BENCHMARK(BM_Baseline_Bare)->Apply(relay_bench_windows);

}  // namespace

// The figures compared with the baseline, and their units.
constexpr std::array<std::pair<const char*, const char*>, 4> kRelayRatios = {{
    {"items_per_second", "events/s"},
    {"p99_us", "us p99"},
    {"arrival_p99_us", "us arrival p99"},
    {"commit_lag_p99_us", "us commit lag p99"},
}};

int main(int argc, char** argv) {
  bench::log_as_server();
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    std::printf("relay against the bare replay of the same run:\n");
    for (int window : {0, 32}) {
      const std::string args =
          fmt::format("window:{}/iterations:{}/manual_time", window, cycle_count());
      for (const auto& [counter, unit] : kRelayRatios) {
        reporter.print_ratio("BM_Relay/" + args, "BM_Baseline_Bare/" + args, counter, unit);
      }
    }
  });
}
