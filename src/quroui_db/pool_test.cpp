#include "quroui_db/pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "quroui_db/checkpointer.h"
#include "quroui_db/test_support.h"
#include "support/refused_folder.h"

namespace quroui::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Pool open_pool(const TempDir& dir, PoolOptions options) {
  ConnectOptions connect;
  connect.path = dir / "p.db";
  auto pool = Pool::open(connect, options);
  EXPECT_TRUE(pool) << pool.error().message();
  return std::move(*pool);
}

std::optional<PooledConnection> take(const Pool& pool) {
  auto c = pool.acquire();
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return std::nullopt;
  return std::move(*c);
}

void wait_for_waiters(const Pool& pool, std::size_t n) {
  while (pool.num_waiters() < n) std::this_thread::yield();
}

TEST(Pool, HandsOutAtMostMaxConnections) {
  TempDir dir;
  PoolOptions options;
  options.acquire_timeout = 100ms;
  Pool pool = open_pool(dir, options);
  EXPECT_EQ(pool.size(), 1u);  // the first connection, opened at start
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto c = pool.acquire();
    ASSERT_TRUE(c) << c.error().message();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool.size(), 5u);
  auto sixth = pool.acquire();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().kind(), SqlError::Kind::PoolTimedOut);
  EXPECT_EQ(DbError::Query(sixth.error()).message(),
            "Database query failed: pool timed out while waiting for an open connection");
  held.pop_back();
  EXPECT_TRUE(pool.acquire());
  EXPECT_EQ(pool.size(), 5u);
}

TEST(Pool, ServesWaitersFirstComeFirstServed) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  Pool pool = open_pool(dir, options);
  auto held = take(pool);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto c = pool.acquire();
      ASSERT_TRUE(c);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    wait_for_waiters(pool, static_cast<std::size_t>(i + 1));
  }
  // A newcomer does not overtake the queue when a connection comes back.
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Pool, CloseFailsWaitersAndWaitsForBorrowedConnections) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  Pool pool = open_pool(dir, options);
  auto held = take(pool);
  auto waiter = std::async(std::launch::async, [&] { return pool.acquire(); });
  wait_for_waiters(pool, 1);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool.close();
    closed = true;
  });
  auto waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), SqlError::Kind::PoolClosed);
  while (!pool.is_closed()) std::this_thread::yield();
  auto late = pool.acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), SqlError::Kind::PoolClosed);
  EXPECT_FALSE(closed);  // still waiting for the borrowed connection

  held.reset();  // give it back
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool.size(), 0u);
  pool.close();  // idempotent
}

TEST(Pool, NeverHandsOutAnOpenTransaction) {
  TempDir dir;
  Pool pool = open_pool(dir, {});
  {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->execute_batch("CREATE TABLE t (v); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  }  // given back mid-transaction
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ((*c)->fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
  // And the write lock is free for another writer.
  auto other = testing::open_plain(dir / "p.db");
  EXPECT_TRUE(other.execute("INSERT INTO t VALUES (2)"));
}

Pool open_impatient_pool(const TempDir& dir) {
  ConnectOptions connect;
  connect.path = dir / "p.db";
  connect.busy_timeout = 200ms;
  auto pool = Pool::open(connect, {});
  EXPECT_TRUE(pool) << pool.error().message();
  return std::move(*pool);
}

// The connections of a pool write one at a time, in turn. A write that
// cannot have its turn within the busy timeout fails as SQLite's own busy
// refusal does, and a later try succeeds; readers never wait in line.
TEST(Pool, AWriteOutOfTimeForItsTurnFailsAsLockedAndReadersDoNotWait) {
  TempDir dir;
  Pool pool = open_impatient_pool(dir);
  auto writer = take(pool);
  auto other = take(pool);
  ASSERT_TRUE(writer && other);
  ASSERT_TRUE((*writer)->execute_batch(
      "CREATE TABLE t (v); INSERT INTO t VALUES (1); BEGIN IMMEDIATE; INSERT INTO t VALUES (2)"));

  auto refused = (*other)->execute("INSERT INTO t VALUES (3)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), SQLITE_BUSY);
  EXPECT_EQ(DbError::Query(refused.error()).message(),
            "Database query failed: database is locked by another write of this server, which "
            "held it for 200 ms (code 5)");
  EXPECT_EQ((*other)->fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"), 1);  // no wait

  ASSERT_TRUE((*writer)->execute_batch("COMMIT"));
  EXPECT_TRUE((*other)->execute("INSERT INTO t VALUES (3)"));
  EXPECT_EQ((*other)->fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"), 3);
}

// Who holds the write lock when a write runs out of time: the answer tells
// the user whether to wait for the server's own work or for another
// program to finish.
struct BusyHolder {
  const char* name;
  bool own_write;  // a connection of the same pool, else another program's
  const char* text;
};

class PoolBusyAnswer : public ::testing::TestWithParam<BusyHolder> {};

TEST_P(PoolBusyAnswer, NamesWhoHoldsTheDatabase) {
  TempDir dir;
  Pool pool = open_impatient_pool(dir);
  auto writer = take(pool);
  ASSERT_TRUE(writer && (*writer)->execute_batch("CREATE TABLE t (v)"));
  std::optional<PooledConnection> own;
  sqlite3* other_program = nullptr;
  if (GetParam().own_write) {
    own = take(pool);
    ASSERT_TRUE(own && (*own)->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  } else {
    ASSERT_EQ(sqlite3_open((dir / "p.db").c_str(), &other_program), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other_program, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }

  auto refused = (*writer)->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(refused);
  const common::ApiError answer = db_error_to_api_error(DbError::Query(refused.error()));
  EXPECT_EQ(answer.status(), 503);
  EXPECT_EQ(answer.code(), "DATABASE_BUSY");
  EXPECT_EQ(answer.public_message(), GetParam().text);
  sqlite3_close(other_program);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PoolBusyAnswer,
    ::testing::Values(
        BusyHolder{"OwnWrite", true,
                   "The database is busy with the server's own work (one of its writes held it "
                   "longer than a request waits); try again in a moment."},
        BusyHolder{"AnotherProgram", false,
                   "The database is in use by another program (a write transaction holds it); "
                   "try again once that program is done."}),
    [](const auto& info) { return std::string(info.param.name); });

// A line of writers that together hold the write lock for longer than the
// busy timeout is waited out, as long as each of them lets go within it:
// every write lands, however long the line.
TEST(Pool, WritersInALineLongerThanTheBusyTimeoutAllLand) {
  TempDir dir;
  constexpr int kWriters = 8;
  ConnectOptions connect;
  connect.path = dir / "p.db";
  connect.busy_timeout = 1s;
  auto pool = Pool::open(connect, {.max_connections = kWriters});
  ASSERT_TRUE(pool) << pool.error().message();
  {
    auto c = take(*pool);
    ASSERT_TRUE(c && (*c)->execute("CREATE TABLE t (v)"));
  }
  std::vector<std::optional<PooledConnection>> connections;
  for (int i = 0; i < kWriters; ++i) connections.push_back(take(*pool));
  // Each holds the lock for a fifth of the busy timeout; all together for
  // more than one and a half.
  std::atomic<bool> go{false};
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      while (!go) std::this_thread::yield();
      Connection& c = **connections[i];
      if (!c.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (" + std::to_string(i) + ")")) {
        return false;
      }
      std::this_thread::sleep_for(200ms);
      return c.execute_batch("COMMIT").has_value();
    }));
  }
  go = true;
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(writers[i].get()) << "writer " << i;
  EXPECT_EQ((**connections[0]).fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"), kWriters);
}

// However a write of one connection ends, its turn goes on to the next
// writer: one left behind would refuse every other write of the pool.
TEST(Pool, AWriteGivesUpItsTurnHoweverItEnds) {
  struct Case {
    const char* name;
    // Runs on the first connection; true when it gave the connection back.
    std::function<bool(std::optional<PooledConnection>&)> write;
  };
  auto on = [](std::optional<PooledConnection>& c) -> Connection& { return **c; };
  const Case cases[] = {
      {"a statement",
       [&](auto& c) {
         EXPECT_TRUE(on(c).execute("INSERT INTO t VALUES (2)"));
         return false;
       }},
      {"a failing statement",
       [&](auto& c) {
         EXPECT_FALSE(on(c).execute("INSERT INTO t VALUES (1)"));  // not unique
         return false;
       }},
      {"a script",
       [&](auto& c) {
         EXPECT_TRUE(on(c).execute_batch("INSERT INTO t VALUES (2); DELETE FROM t WHERE v = 2"));
         return false;
       }},
      {"a committed transaction",
       [&](auto& c) {
         EXPECT_TRUE(on(c).write_transaction([](Connection& tx) -> std::expected<void, SqlError> {
           if (auto done = tx.execute("INSERT INTO t VALUES (2)"); !done) {
             return std::unexpected(done.error());
           }
           return {};
         }));
         return false;
       }},
      {"a transaction whose body fails",
       [&](auto& c) {
         EXPECT_FALSE(on(c).write_transaction([](Connection& tx) -> std::expected<void, SqlError> {
           (void)tx.execute("INSERT INTO t VALUES (2)");
           return std::unexpected(SqlError::row_not_found());
         }));
         return false;
       }},
      {"a transaction whose body throws",
       [&](auto& c) {
         EXPECT_THROW(
             (void)on(c).write_transaction([](Connection& tx) -> std::expected<void, SqlError> {
               (void)tx.execute("INSERT INTO t VALUES (2)");
               throw std::runtime_error("body failed");
             }),
             std::runtime_error);
         return false;
       }},
      {"a writing statement dropped midway",
       [&](auto& c) {
         auto returning = on(c).prepare("INSERT INTO t VALUES (2), (3) RETURNING v");
         EXPECT_TRUE(returning && returning->step().value_or(false));
         return false;  // dropped here, one row still unread
       }},
      {"a transaction left open when the connection goes back",
       [&](auto& c) {
         EXPECT_TRUE(on(c).execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (2)"));
         c.reset();
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Pool pool = open_impatient_pool(dir);
    std::optional<PooledConnection> first = take(pool);
    auto second = take(pool);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->execute_batch("CREATE TABLE t (v UNIQUE); INSERT INTO t VALUES (1)"));
    c.write(first);
    auto next = (*second)->execute("INSERT INTO t VALUES (10)");
    EXPECT_TRUE(next) << next.error().message();
  }
}

// The test statement costs a round trip into SQLite on every hand-out, so
// only a connection that sat idle long enough gets one.
TEST(Pool, OnlyAConnectionIdlePastTheThresholdAnswersATestStatement) {
  struct Case {
    const char* name;
    std::chrono::milliseconds test_after_idle;
    int statements;
  };
  const Case cases[] = {
      {"given back a moment ago", 1h, 0},
      {"idle past the threshold", 0ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PoolOptions options;
    options.max_connections = 1;
    options.test_after_idle = c.test_after_idle;
    Pool pool = open_pool(dir, options);
    int statements = 0;
    {
      auto first = take(pool);
      ASSERT_TRUE(first);
      sqlite3_trace_v2((*first)->handle(), SQLITE_TRACE_STMT,
                       [](unsigned, void* count, void*, void*) {
                         ++*static_cast<int*>(count);
                         return 0;
                       },
                       &statements);
    }
    auto again = take(pool);
    ASSERT_TRUE(again);
    EXPECT_EQ(statements, c.statements);
    sqlite3_trace_v2((*again)->handle(), 0, nullptr, nullptr);
  }
}

TEST(Pool, ClosesIdleAndOldConnections) {
  TempDir dir;
  {
    PoolOptions options;
    options.idle_timeout = 30ms;
    Pool pool = open_pool(dir, options);
    auto first_opened = (*pool.acquire())->opened_at();
    std::this_thread::sleep_for(60ms);
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    EXPECT_GT((*c)->opened_at(), first_opened);  // the idle one was replaced
    EXPECT_EQ(pool.size(), 1u);
  }
  {
    PoolOptions options;
    options.max_lifetime = 30ms;
    Pool pool = open_pool(dir, options);
    {
      auto c = pool.acquire();
      ASSERT_TRUE(c);
      std::this_thread::sleep_for(60ms);
    }  // too old to keep
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.num_idle(), 0u);
  }
}

TEST(Pool, StaleConnectionsOfAFullPoolFreeTheirSlots) {
  // Every slot is held by an idle connection that has outlived its idle
  // limit: the next acquire must replace one, not wait for itself.
  TempDir dir;
  PoolOptions options;
  options.max_connections = 2;
  options.idle_timeout = 50ms;
  options.acquire_timeout = 2s;
  Pool pool = open_pool(dir, options);
  {
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_TRUE(a && b);
  }
  ASSERT_EQ(pool.num_idle(), 2u);
  std::this_thread::sleep_for(100ms);
  {
    auto c = pool.acquire();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(pool.size(), 1u);
  }
  pool.close();  // returns: no slot was lost
  EXPECT_EQ(pool.size(), 0u);
}

TEST(Pool, WarnsAboutASlowAcquire) {
  TempDir dir;
  testing::LogCapture log;
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_slow_threshold = 20ms;
  Pool pool = open_pool(dir, options);
  ASSERT_TRUE(pool.acquire());  // fast: no line
  EXPECT_TRUE(log.find(spdlog::level::warn, "Slow database connection acquire").empty());
  auto held = take(pool);
  auto waiter = std::async(std::launch::async, [&] { return pool.acquire(); });
  wait_for_waiters(pool, 1);
  std::this_thread::sleep_for(40ms);
  held.reset();
  ASSERT_TRUE(waiter.get());
  EXPECT_EQ(log.find(spdlog::level::warn, "Slow database connection acquire").size(), 1u);
}

// What can become of the file under a running server: a user deletes it
// (with its -wal and -shm), moves it away, or puts another database in its
// place. Every later write would go to a file that the next start does not
// open.
// A write or an acquire refused because `file`, the database or a file
// beside it, is no longer the one the pool opened.
template <class Result>
void expect_refused_as_gone(const Result& result, const std::filesystem::path& file) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), SQLITE_READONLY_DBMOVED);
  EXPECT_NE(result.error().message().find(file.string() +
                                          " was deleted or replaced while the server was running"),
            std::string::npos)
      << result.error().message();
}

TEST(Pool, RefusesWritesOnceItsFileIsGoneAndMakesNoNewOne) {
  namespace fs = std::filesystem;
  const auto sidecars = [](const fs::path& db) {
    return std::vector<fs::path>{db, db.string() + "-wal", db.string() + "-shm"};
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> apply;
    bool file_at_path;  // afterwards
  };
  const Case cases[] = {
      {"deleted with its sidecars",
       [&](const fs::path& db) {
         for (const auto& f : sidecars(db)) fs::remove(f);
       },
       false},
      {"moved away",
       [&](const fs::path& db) {
         for (const auto& f : sidecars(db)) fs::rename(f, f.string() + ".moved");
       },
       false},
      {"replaced by another database",
       [&](const fs::path& db) {
         for (const auto& f : sidecars(db)) fs::remove(f);
         ASSERT_TRUE(testing::open_plain(db).execute_batch("CREATE TABLE t (v)"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::LogCapture log;
    const fs::path db = dir / "p.db";
    Pool pool = open_pool(dir, {});
    auto held = take(pool);
    ASSERT_TRUE((*held)->execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1)"));
    c.apply(db);

    const auto expect_gone = [&](const auto& result) { expect_refused_as_gone(result, db); };
    expect_gone((*held)->execute("INSERT INTO t VALUES (2)"));
    expect_gone((*held)->write_transaction(
        [](Connection& tx) { return tx.execute("INSERT INTO t VALUES (3)"); }));
    // The one connection is borrowed: this one is opened now.
    expect_gone(pool.acquire());
    EXPECT_EQ(fs::exists(db), c.file_at_path);
    EXPECT_EQ(log.find(spdlog::level::err, "was deleted or replaced").size(), 1u);
  }
}

// The file goes between a write's start and its commit: the commit lands in
// a file nobody can open any more, and is not acknowledged.
// The log and the shared index beside the database, taken away while the
// pool's connections use them: a write would go into a log the next start
// never sees, and a new connection would make a second log and index of one
// database. Writes and new connections are refused instead, and what was
// committed before is still copied into the file when the pool closes.
TEST(Pool, RefusesWritesAndNewConnectionsOnceTheLogOrTheIndexIsGone) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<const char*> taken;  // suffixes removed
    const char* named;               // the one the refusal names
    bool copy_back;                  // a copy of the file put in its place
  };
  const Case cases[] = {
      {"log deleted", {"-wal"}, "-wal", false},
      {"index deleted", {"-shm"}, "-shm", false},
      {"both deleted", {"-wal", "-shm"}, "-wal", false},
      {"log replaced by a copy", {"-wal"}, "-wal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::LogCapture log;
    const fs::path db = dir / "p.db";
    {
      Pool pool = open_pool(dir, {});
      auto held = take(pool);
      ASSERT_TRUE((*held)->execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1)"));
      for (const char* suffix : c.taken) {
        const fs::path file = db.string() + suffix;
        if (c.copy_back) {
          fs::copy_file(file, dir / "copy");
          fs::rename(dir / "copy", file);
        } else {
          fs::remove(file);
        }
      }
      const fs::path named = db.string() + c.named;
      const auto expect_gone = [&](const auto& result) { expect_refused_as_gone(result, named); };
      expect_gone((*held)->execute("INSERT INTO t VALUES (2)"));
      // The one connection is borrowed: this one would be opened now.
      expect_gone(pool.acquire());
      if (!c.copy_back) {
        for (const char* suffix : c.taken) EXPECT_FALSE(fs::exists(db.string() + suffix)) << suffix;
      }
      EXPECT_EQ((*held)->fetch_one<std::int64_t>("SELECT count(*) FROM t").value_or(-1), 1);
      EXPECT_EQ(log.find(spdlog::level::err, "was deleted or replaced").size(), 1u);
      held.reset();
      pool.close();
    }
    // The committed row was copied back from the log the connections held.
    EXPECT_EQ(
        testing::open_plain(db).fetch_one<std::int64_t>("SELECT count(*) FROM t").value_or(-1), 1);
  }
}

// SQLite itself removes the log and the index when the last connection of
// the file closes, and the next one makes them anew: that is no loss.
TEST(Pool, TheLogAndIndexSQLiteMakesAnewAfterTheLastCloseAreTakenUp) {
  namespace fs = std::filesystem;
  TempDir dir;
  PoolOptions options;
  options.idle_timeout = 0ms;  // every acquire closes the idle connection first
  Pool pool = open_pool(dir, options);
  ASSERT_TRUE((*take(pool))->execute_batch("CREATE TABLE t (v)"));
  std::set<ino_t> logs;
  for (int i = 0; i < 3; ++i) {
    auto c = take(pool);
    ASSERT_TRUE(c);
    auto landed = (*c)->execute("INSERT INTO t VALUES (1)");
    ASSERT_TRUE(landed) << i << ": " << landed.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "p.db-wal").c_str(), &st), 0);
    logs.insert(st.st_ino);
    // A second name keeps the inode, so the next log cannot reuse its
    // number.
    fs::create_hard_link(dir / "p.db-wal", dir / ("kept-" + std::to_string(i)));
  }
  // Each a new connection after the last closed, each with a log of its own.
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_EQ((*take(pool))->fetch_one<std::int64_t>("SELECT count(*) FROM t").value_or(-1), 3);
  pool.close();
}

TEST(Pool, AWriteWhoseFileWentAwayBeforeItsCommitFails) {
  TempDir dir;
  const std::filesystem::path db = dir / "p.db";
  Pool pool = open_pool(dir, {});
  auto held = take(pool);
  ASSERT_TRUE((*held)->execute_batch("CREATE TABLE t (v)"));
  auto committed = (*held)->write_transaction([&](Connection& tx) {
    auto inserted = tx.execute("INSERT INTO t VALUES (1)");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    return inserted;
  });
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code(), SQLITE_READONLY_DBMOVED) << committed.error().message();
}

// A commit that brings the log past the checkpoint threshold leaves the
// copy back into the database to the pool's own thread. Once a pass has
// run while nothing was written, the next writes reuse the log instead of
// growing it; under writes that never pause the log stays bounded all the
// same; no row is lost, and close() ends the thread.
TEST(Pool, CopiesTheLogBackOnAThreadOfItsOwn) {
  namespace fs = std::filesystem;
  TempDir dir;
  Pool pool = open_pool(dir, {});
  ASSERT_TRUE((*take(pool))->execute_batch("CREATE TABLE t (b BLOB)"));
  const fs::path log = dir / "p.db-wal";
  constexpr std::uintmax_t kPage = 4096;
  int rounds = 0;
  // About 100 pages a round.
  const auto round = [&] {
    ++rounds;
    return (*take(pool))
        ->execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO t SELECT zeroblob(4000) FROM n");
  };
  while (fs::file_size(log) / kPage < 1000) ASSERT_TRUE(round());
  // The commit that crossed the threshold asked for a pass; nothing is
  // written until it has run.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.checkpoint_passes() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no checkpoint came";
    std::this_thread::yield();
  }
  const std::uintmax_t reached = fs::file_size(log);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(round());
  EXPECT_EQ(fs::file_size(log), reached);

  std::uintmax_t largest = 0;
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(round());
    largest = std::max(largest, fs::file_size(log));
  }
  EXPECT_LT(largest / kPage, 12'000u);
  EXPECT_EQ((*take(pool))->fetch_one<std::int64_t>("SELECT count(*) FROM t"), rounds * 100);
  pool.close();
}

// An outside reader that holds one read open keeps every checkpoint from
// reaching the log's end, so the log grows far past its usual length; once
// the reader is gone and the log is used again from its start, the next
// commit cuts the file back.
TEST(Pool, ALogThatAReaderMadeLongIsCutBackOnceItIsReused) {
  namespace fs = std::filesystem;
  TempDir dir;
  Pool pool = open_pool(dir, {});
  ASSERT_TRUE(
      (*take(pool))->execute_batch("CREATE TABLE t (b BLOB); INSERT INTO t VALUES (x'00')"));
  const fs::path log = dir / "p.db-wal";
  std::int64_t rows = 1;
  const auto round = [&] {  // about 100 pages
    rows += 100;
    return (*take(pool))
        ->execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO t SELECT zeroblob(4000) FROM n");
  };

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "p.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  while (static_cast<std::int64_t>(fs::file_size(log)) < 4 * kLogSizeLimit) ASSERT_TRUE(round());
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  // A checkpoint that reaches the end comes within the log's inline
  // threshold at the latest (Checkpointer::kInlinePages); the commit after
  // it starts the log again and cuts the file.
  const std::int64_t round_bytes = 100 * (4096 + 24);
  bool cut = false;
  for (int i = 0; i < 3 * Checkpointer::kInlinePages / 100 && !cut; ++i) {
    ASSERT_TRUE(round());
    cut = static_cast<std::int64_t>(fs::file_size(log)) <= kLogSizeLimit + round_bytes;
  }
  EXPECT_TRUE(cut) << "the log stayed at " << fs::file_size(log) << " bytes";
  EXPECT_EQ((*take(pool))->fetch_one<std::int64_t>("SELECT count(*) FROM t"), rows);
  pool.close();
}

// A connection opened while the data directory was read-only can only ever
// read (SQLite falls back to a read-only open and stays there): the pool
// must not keep it, or writes keep failing after the folder is writable
// again.
TEST(Pool, AConnectionOpenedWhileTheFolderWasReadOnlyIsNotKept) {
  TempDir dir;
  PoolOptions options;
  options.acquire_timeout = 2s;
  Pool pool = open_pool(dir, options);
  ASSERT_TRUE((*take(pool))->execute_batch("CREATE TABLE t (v INTEGER)"));
  // Held throughout, so that every acquire below opens a connection.
  auto held = take(pool);
  ASSERT_TRUE(held);
  const auto insert = [&] {
    auto c = pool.acquire();
    if (!c) return std::expected<void, SqlError>(std::unexpected(c.error()));
    return (*c)->execute_batch("INSERT INTO t VALUES (1)");
  };
  {
    testkit::ReadOnlyMount read_only(dir.path());
    if (read_only.why()) GTEST_SKIP() << *read_only.why();
    auto refused = insert();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().primary_code(), SQLITE_READONLY) << refused.error().message();
    EXPECT_NE(refused.error().message().find("read-only"), std::string::npos)
        << refused.error().message();
  }
  // Writable again: the next write lands, as every one after it.
  for (int i = 0; i < 3; ++i) {
    auto landed = insert();
    EXPECT_TRUE(landed) << i << ": " << landed.error().message();
  }
  EXPECT_EQ((*held)->fetch_one<std::int64_t>("SELECT count(*) FROM t").value_or(-1), 3);
  held.reset();
  pool.close();
}

TEST(Pool, OpenFailsOnAFileThatIsNotADatabase) {
  TempDir dir;
  testing::write_file(dir / "p.db", "not a database at all, just text that is long enough......");
  ConnectOptions connect;
  connect.path = dir / "p.db";
  auto pool = Pool::open(connect, {});
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message().find("file is not a database"), std::string::npos);
}

}  // namespace
}  // namespace quroui::db
