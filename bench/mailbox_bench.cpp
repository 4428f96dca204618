// The team mailbox's round trip against raw SQLite running the same
// statements in the same run: write 10,000 messages to one slot (one
// INSERT each), peek the slot's unread messages, and mark them all read in
// one batch (UPDATE ... WHERE id IN (...), 500 ids a statement). Ours goes
// through Mailbox over the repository and the connection pool on a real
// io_context; the baseline is one raw connection on this thread. Each
// reports items_per_second (messages through the whole round trip); the
// ratio is printed after the runs (wall time: ours works on the pool's
// threads).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blocking_task.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/mailbox.h"
#include "ratio_reporter.h"
#include "raw_sqlite.h"
#include "smoke.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quroui::db::Database;

const std::int64_t kMessages = bench::smoke_mode() ? 20 : 10'000;
constexpr std::size_t kMarkChunk = 500;

const fs::path& scratch() {
  static const quroui::testkit::TempDir dir("quroui_mailbox_bench");
  return dir.path();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mailbox_bench: %s\n", what.c_str());
  std::abort();
}

Database open_migrated(const fs::path& path) {
  auto db = quroui::db::init_database_staged_sync(path);
  if (!db) die(db.error().message());
  return std::move(*db);
}

using bench::run_blocking;

// Each iteration's messages go to a team of their own, so the peek sees
// exactly the rows just written.
std::string next_team() {
  static std::int64_t n = 0;
  return fmt::format("team{}", n++);
}

void BM_Mailbox(benchmark::State& state) {
  Database db = open_migrated(scratch() / "ours.db");
  quroui::team::Mailbox mailbox(std::make_shared<quroui::db::SqliteTeamRepository>(db));
  boost::asio::io_context io;
  for (auto _ : state) {
    const std::string team = next_team();
    for (std::int64_t i = 0; i < kMessages; ++i) {
      auto written =
          run_blocking(io, mailbox.write(team, "s1", "s2", "hello",
                                         quroui::team::MailboxMessageType::Message, std::nullopt));
      if (!written) die(written.error().to_string());
    }
    auto unread = run_blocking(io, mailbox.peek_unread(team, "s1"));
    if (!unread || static_cast<std::int64_t>(unread->size()) != kMessages) die("peek_unread");
    std::vector<std::string> ids;
    ids.reserve(unread->size());
    for (auto& m : *unread) ids.push_back(std::move(m.id));
    if (!run_blocking(io, mailbox.mark_read_batch(std::move(ids)))) die("mark_read_batch");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  db.close_sync();
}
BENCHMARK(BM_Mailbox)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(3))
    ->UseRealTime();

// One statement marking `ids` read, as the repository builds it.
void mark_read(sqlite3* db, std::span<const std::string> ids) {
  std::string sql = "UPDATE mailbox SET read = 1 WHERE id IN (?";
  for (std::size_t i = 1; i < ids.size(); ++i) sql += ", ?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die("prepare mark");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), ids[i].data(), static_cast<int>(ids[i].size()),
                      SQLITE_STATIC);
  }
  if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
}

void BM_Baseline_RawMailbox(benchmark::State& state) {
  const fs::path path = scratch() / "raw.db";
  open_migrated(path).close_sync();
  bench::RawConnection raw(path);
  bench::Statement insert(raw.get(),
                          "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, "
                          "content, summary, files, read, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, 0, ?)");
  bench::Statement peek(raw.get(),
                        "SELECT id, team_id, to_agent_id, from_agent_id, type, content, summary, "
                        "files, read, created_at FROM mailbox WHERE team_id = ? AND "
                        "to_agent_id = ? AND read = 0 ORDER BY created_at ASC");
  for (auto _ : state) {
    const std::string team = next_team();
    for (std::int64_t i = 0; i < kMessages; ++i) {
      insert
          .bind(std::string_view(quroui::common::generate_id()), std::string_view(team),
                std::string_view("s1"), std::string_view("s2"), std::string_view("message"),
                std::string_view("hello"), quroui::common::now_ms())
          .row();
    }
    std::vector<std::string> ids;
    peek.bind(std::string_view(team), std::string_view("s1"));
    while (peek.row()) {
      ids.push_back(peek.text(0));
      benchmark::DoNotOptimize(peek.text(5));
      benchmark::DoNotOptimize(peek.optional_text(7));
    }
    peek.reset();
    if (static_cast<std::int64_t>(ids.size()) != kMessages) die("raw peek");
    for (std::size_t start = 0; start < ids.size(); start += kMarkChunk) {
      const std::size_t n = std::min(kMarkChunk, ids.size() - start);
      mark_read(raw.get(), std::span(ids).subspan(start, n));
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Baseline_RawMailbox)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(3))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("BM_Mailbox/iterations:3/real_time",
                  "BM_Baseline_RawMailbox/iterations:3/real_time", "items_per_second",
                  "messages/s");
  });
}
