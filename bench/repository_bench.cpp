// The conversation repository on its hot paths, each against raw SQLite
// running the same statements. Every iteration runs the repository's
// operation and then the baseline's, so both see the same machine load:
//
//   StreamWrites   8 concurrent writers, each streaming agent messages the way
//                  the stream persistence does: insert a message, then rewrite
//                  its content again and again as text arrives. Through the
//                  repository (coroutines on an io_context, the pool of 5
//                  connections) versus 8 threads with a raw connection each,
//                  which take turns to write as the pool's connections do
//                  (a WriteTurn): left to SQLite's busy wait alone, one of
//                  them can lose every try for the lock for 5 s on a loaded
//                  machine and fail with "database is locked".
//   ListFirstPage  list_paginated, first page of 20, over 10k conversations.
//   ListDeepPage   list_paginated, the page after a cursor half way down.
//   MessagesFirst  get_messages, newest 50 of a conversation of 10k messages
//                  (100k messages in the file).
//   MessagesDeep   get_messages, page 100 of that conversation.
//
// Each benchmark reports the latency of one operation as p50_us / p99_us and
// the baseline's as base_p50_us / base_p99_us; after the runs the ratios,
// pooled over all runs, are printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "blocking_task.h"
#include "latency.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/write_turn.h"
#include "smoke.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quroui::db::Database;
using quroui::db::SqliteConversationRepository;

constexpr int kWriters = 8;
constexpr int kMessagesPerWriter = 4;  // per iteration
constexpr int kUpdatesPerMessage = 16;
constexpr int kConversations = 10'000;
constexpr int kMessages = 100'000;
constexpr int kBigConversationMessages = 10'000;
constexpr const char* kUser = "system_default_user";

const fs::path& scratch() {
  static const quroui::testkit::TempDir dir("quroui_repo_bench");
  return dir.path();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "repository_bench: %s\n", what.c_str());
  std::abort();
}

// --- latency bookkeeping ----------------------------------------------------------

using bench::Percentiles;
using bench::percentiles;

// Both sample sets of each benchmark, pooled over its runs.
struct Samples {
  std::vector<double> ours;
  std::vector<double> baseline;
  // Wall time of the batches of a throughput benchmark (0 for the others).
  double ours_seconds = 0;
  double baseline_seconds = 0;
};

std::map<std::string, Samples>& samples_of() {
  static std::map<std::string, Samples> r;
  return r;
}

void report(benchmark::State& state, const std::string& name, const Samples& run) {
  Samples& all = samples_of()[name];
  all.ours.insert(all.ours.end(), run.ours.begin(), run.ours.end());
  all.baseline.insert(all.baseline.end(), run.baseline.begin(), run.baseline.end());
  all.ours_seconds += run.ours_seconds;
  all.baseline_seconds += run.baseline_seconds;
  const Percentiles ours = percentiles(run.ours);
  const Percentiles base = percentiles(run.baseline);
  state.counters["p50_us"] = ours.p50_us;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["base_p50_us"] = base.p50_us;
  state.counters["base_p99_us"] = base.p99_us;
  if (run.ours_seconds > 0 && run.baseline_seconds > 0) {
    state.counters["ops_per_s"] = static_cast<double>(run.ours.size()) / run.ours_seconds;
    state.counters["base_ops_per_s"] =
        static_cast<double>(run.baseline.size()) / run.baseline_seconds;
  }
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// --- raw SQLite -------------------------------------------------------------------

// A raw connection with the pool's settings (WAL, foreign keys, 5 s busy
// timeout) and nothing else.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      die("open");
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  }
  ~RawDb() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      die(fmt::format("{}: {}", sql, err ? err : "?"));
    }
  }
  // A statement prepared once and reset for reuse.
  sqlite3_stmt* stmt(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        die(fmt::format("prepare {}: {}", sql, sqlite3_errmsg(db_)));
      }
      it = cache_.emplace(sql, s).first;
    }
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  void step_done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die(fmt::format("step: {}", sqlite3_errmsg(db_)));
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// One result row copied out: texts as strings, integers as integers, as a
// row record read does.
struct RawRow {
  std::vector<std::string> texts;
  std::vector<std::int64_t> integers;
};
using RawRows = std::vector<RawRow>;

std::size_t read_rows(sqlite3_stmt* s, RawRows& rows) {
  rows.clear();
  while (sqlite3_step(s) == SQLITE_ROW) {
    RawRow& row = rows.emplace_back();
    const int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          row.integers.push_back(sqlite3_column_int64(s, i));
          break;
        case SQLITE_TEXT:
          row.texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
          break;
        default:
          break;  // NULL
      }
    }
  }
  return rows.size();
}

// --- databases --------------------------------------------------------------------

Database open_migrated(const fs::path& path) {
  auto db = quroui::db::init_database_staged_sync(path);
  if (!db) die(db.error().message());
  return std::move(*db);
}

// A migrated file with one conversation per writer.
fs::path write_database(const std::string& name) {
  const fs::path path = scratch() / name;
  open_migrated(path).close_sync();
  RawDb raw(path);
  for (int w = 0; w < kWriters; ++w) {
    raw.exec(fmt::format("INSERT OR IGNORE INTO conversations (id, user_id, name, type, "
                         "created_at, updated_at) VALUES ('w{}', '{}', 'writer', 'acp', 1, 1)",
                         w, kUser)
                 .c_str());
  }
  return path;
}

// The read workload: 10k conversations of the user; 100k messages, 10k of
// them in conversation "big" and 10 in each of the others.
const fs::path& read_database() {
  static const fs::path path = [] {
    const fs::path p = scratch() / "read.db";
    open_migrated(p).close_sync();
    RawDb raw(p);
    raw.exec("BEGIN");
    sqlite3_stmt* conv = raw.stmt(
        "INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) "
        "VALUES (?, ?, ?, 'acp', ?, ?, ?)");
    for (int i = 0; i < kConversations; ++i) {
      sqlite3_reset(conv);
      const std::string id = i == 0 ? "big" : fmt::format("conv-{:05}", i);
      bind_text(conv, 1, id);
      bind_text(conv, 2, kUser);
      bind_text(conv, 3, fmt::format("Conversation {}", i));
      bind_text(conv, 4, R"({"workspace":"/home/me/project","agent":"claude"})");
      // Groups of ten share a time, so the id tie-break is exercised.
      sqlite3_bind_int64(conv, 5, 1'700'000'000'000 + i / 10);
      sqlite3_bind_int64(conv, 6, 1'700'000'000'000 + i / 10);
      raw.step_done(conv);
    }
    sqlite3_stmt* msg = raw.stmt(
        "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
        "created_at) VALUES (?, ?, ?, 'text', ?, 'left', 'finish', ?)");
    const std::string content =
        R"({"content":"Here is the change you asked for: the function now returns early when the list is empty."})";
    for (int i = 0; i < kMessages; ++i) {
      sqlite3_reset(msg);
      const int conversation = i < kBigConversationMessages
                                   ? 0
                                   : 1 + (i - kBigConversationMessages) % (kConversations - 1);
      bind_text(msg, 1, fmt::format("msg-{:06}", i));
      bind_text(msg, 2, conversation == 0 ? "big" : fmt::format("conv-{:05}", conversation));
      bind_text(msg, 3, fmt::format("stream-{}", i));
      bind_text(msg, 4, content);
      sqlite3_bind_int64(msg, 5, 1'700'000'000'000 + i);
      raw.step_done(msg);
    }
    raw.exec("COMMIT");
    return p;
  }();
  return path;
}

// The texts one streamed message goes through.
const std::vector<std::string>& stream_contents() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    std::string text;
    for (int i = 0; i <= kUpdatesPerMessage; ++i) {
      out.push_back(fmt::format(R"({{"content":"{}"}})", text));
      text += "more streamed words arrive from the agent ";
    }
    return out;
  }();
  return texts;
}

std::atomic<std::int64_t> next_message{0};

// --- coroutine plumbing -----------------------------------------------------------

using bench::run_blocking;

// --- streamed writes --------------------------------------------------------------

base::Task<void> stream_writer(std::shared_ptr<quroui::db::IConversationRepository> repo,
                               int writer, std::vector<double>* samples) {
  const auto& texts = stream_contents();
  const std::string conversation = fmt::format("w{}", writer);
  for (int m = 0; m < kMessagesPerWriter; ++m) {
    const std::string id = fmt::format("s-{}", next_message.fetch_add(1));
    // Named, not braced inside co_await: GCC 12 destroys such temporaries
    // twice.
    quroui::db::models::MessageRow row{.id = id,
                                       .conversation_id = conversation,
                                       .msg_id = id,
                                       .type = "text",
                                       .content = texts[0],
                                       .position = "left",
                                       .status = "work",
                                       .hidden = false,
                                       .created_at = 1};
    auto start = Clock::now();
    auto inserted = co_await repo->insert_message(std::move(row));
    samples->push_back(micros_since(start));
    if (!inserted) die(inserted.error().message());
    for (int u = 1; u <= kUpdatesPerMessage; ++u) {
      start = Clock::now();
      quroui::db::MessageRowUpdate update{.content = texts[u]};
      if (u == kUpdatesPerMessage) update.status = std::string("finish");
      auto updated =
          co_await repo->update_conversation_message(conversation, id, std::move(update));
      samples->push_back(micros_since(start));
      if (!updated) die(updated.error().message());
    }
  }
}

// One write of a raw writer, in its turn.
template <class F>
void in_turn(quroui::db::WriteTurn& turn, F&& write) {
  if (!turn.acquire(std::chrono::seconds(5))) {
    die("raw writer: no turn to write within 5 s of one holder");
  }
  write();
  turn.release();
}

void raw_stream_writer(const fs::path& path, int writer, quroui::db::WriteTurn* turn,
                       std::vector<double>* samples) {
  const auto& texts = stream_contents();
  RawDb raw(path);
  const std::string conversation = fmt::format("w{}", writer);
  for (int m = 0; m < kMessagesPerWriter; ++m) {
    const std::string id = fmt::format("s-{}", next_message.fetch_add(1));
    auto start = Clock::now();
    sqlite3_stmt* ins = raw.stmt(
        "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
        "hidden, created_at) VALUES (?, ?, ?, 'text', ?, 'left', 'work', 0, 1)");
    bind_text(ins, 1, id);
    bind_text(ins, 2, conversation);
    bind_text(ins, 3, id);
    bind_text(ins, 4, texts[0]);
    in_turn(*turn, [&] { raw.step_done(ins); });
    samples->push_back(micros_since(start));
    for (int u = 1; u <= kUpdatesPerMessage; ++u) {
      start = Clock::now();
      const bool last = u == kUpdatesPerMessage;
      sqlite3_stmt* upd =
          raw.stmt(last ? "UPDATE messages SET content = ?, status = 'finish' WHERE id = ? AND "
                          "conversation_id = ?"
                        : "UPDATE messages SET content = ? WHERE id = ? AND conversation_id = ?");
      bind_text(upd, 1, texts[u]);
      bind_text(upd, 2, id);
      bind_text(upd, 3, conversation);
      in_turn(*turn, [&] { raw.step_done(upd); });
      samples->push_back(micros_since(start));
    }
  }
}

void BM_StreamWrites(benchmark::State& state) {
  static const fs::path repo_path = write_database("writes-repo.db");
  static const fs::path raw_path = write_database("writes-raw.db");
  Database db = open_migrated(repo_path);
  auto repo = std::make_shared<SqliteConversationRepository>(db);
  Samples run;
  for (auto _ : state) {
    auto batch = Clock::now();
    {
      boost::asio::io_context io;
      std::vector<std::vector<double>> per_writer(kWriters);
      for (int w = 0; w < kWriters; ++w) {
        boost::asio::co_spawn(io, stream_writer(repo, w, &per_writer[w]), boost::asio::detached);
      }
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
      for (auto& t : threads) t.join();
      for (auto& s : per_writer) run.ours.insert(run.ours.end(), s.begin(), s.end());
    }
    run.ours_seconds += micros_since(batch) / 1e6;
    batch = Clock::now();
    {
      quroui::db::WriteTurn turn;
      std::vector<std::vector<double>> per_writer(kWriters);
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back(raw_stream_writer, raw_path, w, &turn, &per_writer[w]);
      }
      for (auto& t : threads) t.join();
      for (auto& s : per_writer) run.baseline.insert(run.baseline.end(), s.begin(), s.end());
    }
    run.baseline_seconds += micros_since(batch) / 1e6;
  }
  report(state, "StreamWrites", run);
  db.close_sync();
}
BENCHMARK(BM_StreamWrites)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(bench::min_time(5.0));

// --- reads --------------------------------------------------------------------------

// The id of the conversation at `position` in the list order.
std::string list_position(int position) {
  RawDb raw(read_database());
  sqlite3_stmt* s = raw.stmt(
      "SELECT id FROM conversations WHERE user_id = ? ORDER BY updated_at DESC, id DESC "
      "LIMIT 1 OFFSET ?");
  bind_text(s, 1, kUser);
  sqlite3_bind_int(s, 2, position);
  if (sqlite3_step(s) != SQLITE_ROW) die("no conversation at position");
  return reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
}

// The statements of list_paginated, run bare: count, then page.
void raw_list(RawDb& raw, const std::string* cursor, RawRows& rows) {
  sqlite3_stmt* count = raw.stmt("SELECT COUNT(*) FROM conversations c WHERE c.user_id = ?");
  bind_text(count, 1, kUser);
  if (sqlite3_step(count) != SQLITE_ROW) die("count");
  benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
  sqlite3_reset(count);
  sqlite3_stmt* page;
  if (cursor) {
    page = raw.stmt(
        "SELECT c.* FROM conversations c WHERE c.user_id = ? AND "
        "(c.updated_at < (SELECT updated_at FROM conversations WHERE id = ? AND user_id = ?) OR "
        "(c.updated_at = (SELECT updated_at FROM conversations WHERE id = ? AND user_id = ?) AND "
        "c.id < ?)) ORDER BY c.updated_at DESC, c.id DESC LIMIT ?");
    bind_text(page, 1, kUser);
    bind_text(page, 2, *cursor);
    bind_text(page, 3, kUser);
    bind_text(page, 4, *cursor);
    bind_text(page, 5, kUser);
    bind_text(page, 6, *cursor);
    sqlite3_bind_int64(page, 7, 21);
  } else {
    page = raw.stmt(
        "SELECT c.* FROM conversations c WHERE c.user_id = ? "
        "ORDER BY c.updated_at DESC, c.id DESC LIMIT ?");
    bind_text(page, 1, kUser);
    sqlite3_bind_int64(page, 2, 21);
  }
  if (read_rows(page, rows) != 21) die("raw list");
}

// The statements of get_messages, run bare: count, then one page of the
// big conversation, newest first.
void raw_messages(RawDb& raw, std::int64_t page, RawRows& rows) {
  sqlite3_stmt* count = raw.stmt(
      "SELECT COUNT(*) FROM messages WHERE conversation_id = ? AND "
      "type NOT IN ('cron_trigger', 'skill_suggest')");
  bind_text(count, 1, "big");
  if (sqlite3_step(count) != SQLITE_ROW) die("count");
  benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
  sqlite3_reset(count);
  sqlite3_stmt* s = raw.stmt(
      "SELECT * FROM messages WHERE conversation_id = ? AND "
      "type NOT IN ('cron_trigger', 'skill_suggest') "
      "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
  bind_text(s, 1, "big");
  sqlite3_bind_int64(s, 2, 51);
  sqlite3_bind_int64(s, 3, 50 * (page - 1));
  if (read_rows(s, rows) != 51) die("raw messages");
}

// Runs `ours` (the repository through a real io_context) and `baseline`
// (raw SQLite on this thread) once per iteration, timing each.
template <class Ours, class Baseline>
void paired(benchmark::State& state, const char* name, Ours ours, Baseline baseline) {
  Samples run;
  for (auto _ : state) {
    auto start = Clock::now();
    ours();
    run.ours.push_back(micros_since(start));
    start = Clock::now();
    baseline();
    run.baseline.push_back(micros_since(start));
  }
  report(state, name, run);
}

void BM_ListFirstPage(benchmark::State& state) {
  Database db = open_migrated(read_database());
  SqliteConversationRepository repo(db);
  RawDb raw(read_database());
  boost::asio::io_context io;
  RawRows rows;
  paired(
      state, "ListFirstPage",
      [&] {
        auto page = run_blocking(io, repo.list_paginated(kUser, {.limit = 20}));
        if (!page || page->items.size() != 20) die("list_paginated");
      },
      [&] { raw_list(raw, nullptr, rows); });
  db.close_sync();
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMicrosecond);

void BM_ListDeepPage(benchmark::State& state) {
  Database db = open_migrated(read_database());
  SqliteConversationRepository repo(db);
  RawDb raw(read_database());
  const std::string cursor = list_position(kConversations / 2);
  boost::asio::io_context io;
  RawRows rows;
  paired(
      state, "ListDeepPage",
      [&] {
        auto page = run_blocking(io, repo.list_paginated(kUser, {.cursor = cursor, .limit = 20}));
        if (!page || page->items.size() != 20) die("list_paginated with cursor");
      },
      [&] { raw_list(raw, &cursor, rows); });
  db.close_sync();
}
BENCHMARK(BM_ListDeepPage)->Unit(benchmark::kMicrosecond);

void messages(benchmark::State& state, std::uint32_t page, const char* name) {
  Database db = open_migrated(read_database());
  SqliteConversationRepository repo(db);
  RawDb raw(read_database());
  boost::asio::io_context io;
  RawRows rows;
  paired(
      state, name,
      [&] {
        auto result = run_blocking(io, repo.get_messages("big", page, 50, true));
        if (!result || result->items.size() != 50) die("get_messages");
      },
      [&] { raw_messages(raw, page, rows); });
  db.close_sync();
}

void BM_MessagesFirst(benchmark::State& state) { messages(state, 1, "MessagesFirst"); }
BENCHMARK(BM_MessagesFirst)->Unit(benchmark::kMicrosecond);
void BM_MessagesDeep(benchmark::State& state) { messages(state, 100, "MessagesDeep"); }
BENCHMARK(BM_MessagesDeep)->Unit(benchmark::kMicrosecond);

void print_ratios() {
  std::printf("\n%-14s %10s %10s %7s %10s %10s %7s %9s\n", "operation", "p50 us", "raw p50",
              "ratio", "p99 us", "raw p99", "ratio", "samples");
  for (const auto& [name, all] : samples_of()) {
    const Percentiles x = percentiles(all.ours);
    const Percentiles y = percentiles(all.baseline);
    std::printf("%-14s %10.1f %10.1f %6.2fx %10.1f %10.1f %6.2fx %9zu\n", name.c_str(), x.p50_us,
                y.p50_us, y.p50_us > 0 ? x.p50_us / y.p50_us : 0.0, x.p99_us, y.p99_us,
                y.p99_us > 0 ? x.p99_us / y.p99_us : 0.0, all.ours.size());
    if (all.ours_seconds > 0 && all.baseline_seconds > 0) {
      const double ours = static_cast<double>(all.ours.size()) / all.ours_seconds;
      const double base = static_cast<double>(all.baseline.size()) / all.baseline_seconds;
      std::printf("%-14s %10.0f %10.0f %6.2fx   operations per second\n", "", ours, base,
                  ours / base);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::logger("quroui_db::database")->set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
