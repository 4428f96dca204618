// Start-up recovery of 10,000 agent rows left open by a previous run:
//
//   BM_Recovery          ConversationService::recover_stale_runtime_state_on_startup
//                        over the file (the stale query, the write gate, the
//                        classification, and the updates of all rows in one
//                        write transaction of the repository).
//   BM_Baseline_RawTx    bare SQLite on one connection: the same stale query
//                        and the same 10,000 updates in one transaction.
//
// Before every iteration (outside the timing) the rows are set back to
// "work". Each run reports rows/s; the ratio to the baseline is printed once
// all runs are done.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/startup_recovery.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"
#include "ratio_reporter.h"
#include "raw_sqlite.h"
#include "smoke.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bench::RawConnection;
using bench::Statement;

constexpr int kConversations = 100;
constexpr int kIterations = 3;

// 10,000 rows; a few hundred in smoke mode, which only checks that both
// paths still run.
int row_count() { return bench::smoke_mode() ? 200 : 10'000; }

const fs::path& scratch() {
  static const quroui::testkit::TempDir dir("quroui_startup_recovery_bench");
  return dir.path();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "startup_recovery_bench: %s\n", what.c_str());
  std::abort();
}

quroui::db::Database open_migrated(const fs::path& path) {
  base::logger("quroui_db::database")->set_level(spdlog::level::warn);
  // One info line per closed row would measure the console, not the
  // recovery.
  base::logger(std::string(quroui::conversation::kStartupRecoveryTarget))
      ->set_level(spdlog::level::warn);
  auto db = quroui::db::init_database_staged_sync(path);
  if (!db) fail(db.error().message());
  return std::move(*db);
}

// A migrated file with row_count() stale text rows over kConversations
// conversations; every other row holds no visible output.
const fs::path& seeded_database() {
  static const fs::path path = [] {
    const fs::path p = scratch() / "recovery.db";
    open_migrated(p).close_sync();
    RawConnection raw(p);
    raw.exec("BEGIN");
    raw.exec(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) "
        "VALUES ('u1', 'alice', '', 1, 1)");
    Statement conversation(raw.get(),
                           "INSERT INTO conversations (id, user_id, name, type, extra, status, "
                           "created_at, updated_at) VALUES (?, 'u1', 'Chat', 'acp', '{}', "
                           "'running', 1, 1)");
    for (int i = 0; i < kConversations; ++i) {
      conversation.bind(fmt::format("conv-{:03}", i)).row();
    }
    Statement message(raw.get(),
                      "INSERT INTO messages (id, conversation_id, msg_id, type, content, "
                      "position, status, hidden, created_at) "
                      "VALUES (?, ?, ?, 'text', ?, 'left', 'work', 0, ?)");
    for (int i = 0; i < row_count(); ++i) {
      const std::string content =
          i % 2 == 0 ? R"({"content":""})" : fmt::format(R"({{"content":"partial {}"}})", i);
      message
          .bind(fmt::format("{:08x}", i), fmt::format("conv-{:03}", i % kConversations),
                fmt::format("m{}", i), std::string_view(content), std::int64_t{i})
          .row();
    }
    raw.exec("COMMIT");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return p;
  }();
  return path;
}

// Every row open again, as a crashed run leaves them, without the notes
// the last recovery added.
void reopen_rows(RawConnection& raw) {
  raw.exec("DELETE FROM messages WHERE type = 'tips'");
  raw.exec("UPDATE messages SET status = 'work', hidden = 0");
}

void BM_Recovery(benchmark::State& state) {
  const fs::path& path = seeded_database();
  auto db = open_migrated(path);
  auto repo = std::make_shared<quroui::db::SqliteConversationRepository>(db);
  quroui::conversation::ConversationService service(
      scratch() / "workspaces", std::make_shared<quroui::realtime::BroadcastEventBus>(), nullptr,
      nullptr, repo, std::make_shared<quroui::db::SqliteAgentMetadataRepository>(db),
      std::make_shared<quroui::db::SqliteAcpSessionRepository>(db));
  RawConnection raw(path);
  for (auto _ : state) {
    state.PauseTiming();
    reopen_rows(raw);
    state.ResumeTiming();
    base::testing::run_task(service.recover_stale_runtime_state_on_startup());
  }
  Statement open(raw.get(), "SELECT COUNT(*) FROM messages WHERE status IN ('work', 'pending')");
  if (!open.bind().row() || open.integer(0) != 0) fail("the recovery left rows open");
  state.SetItemsProcessed(state.iterations() * row_count());
  db.close_sync();
}
BENCHMARK(BM_Recovery)
    ->Iterations(bench::iterations(kIterations))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Baseline_RawTx(benchmark::State& state) {
  const fs::path& path = seeded_database();
  RawConnection raw(path);
  Statement stale(raw.get(),
                  "SELECT m.id, m.content FROM messages m "
                  "INNER JOIN conversations c ON c.id = m.conversation_id "
                  "WHERE m.position = 'left' AND m.status IN ('work', 'pending') AND "
                  "m.type IN ('text', 'thinking') ORDER BY m.created_at ASC");
  Statement close(raw.get(), "UPDATE messages SET status = 'finish', hidden = ? WHERE id = ?");
  std::vector<std::pair<std::string, std::int64_t>> rows;
  rows.reserve(row_count());
  for (auto _ : state) {
    state.PauseTiming();
    reopen_rows(raw);
    rows.clear();
    state.ResumeTiming();
    raw.exec("BEGIN IMMEDIATE");
    stale.bind();
    while (stale.row()) {
      rows.emplace_back(stale.text(0), stale.text(1) == R"({"content":""})" ? 1 : 0);
    }
    stale.reset();
    for (const auto& [id, hidden] : rows) close.bind(hidden, std::string_view(id)).row();
    raw.exec("COMMIT");
  }
  if (rows.size() != static_cast<std::size_t>(row_count()))
    fail("the baseline closed too few rows");
  state.SetItemsProcessed(state.iterations() * row_count());
}
BENCHMARK(BM_Baseline_RawTx)
    ->Iterations(bench::iterations(kIterations))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio(
        "BM_Recovery/iterations:" + std::to_string(bench::iterations(kIterations)) + "/real_time",
        "BM_Baseline_RawTx/iterations:" + std::to_string(bench::iterations(kIterations)) +
            "/real_time",
        "items_per_second", "rows/s");
  });
}
