#include "quroui_db/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include "base/blocking.h"
#include "quroui_db/migrate_lock.h"
#include "quroui_db/models/user.h"
#include "quroui_db/recovery.h"
#include "quroui_db/test_support.h"

namespace quroui::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool is_main_backup(const std::string& name) {
  auto ends_with = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return name.find(".backup.") != std::string::npos && !ends_with("-wal") && !ends_with("-shm");
}

std::int64_t count(const Database& db, std::string_view sql) {
  auto n = db.run_sync([&](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto r = c.fetch_one<std::int64_t>(sql);
    if (!r) return std::unexpected(DbError::Query(r.error()));
    return *r;
  });
  EXPECT_TRUE(n) << n.error().message();
  return n.value_or(-1);
}

std::expected<void, DbError> exec(const Database& db, std::string sql) {
  return db.run_sync([&](Connection& c) -> std::expected<void, DbError> {
    if (auto r = c.execute_batch(sql); !r) return std::unexpected(DbError::Query(r.error()));
    return {};
  });
}

TEST(Database, AFreshStartCreatesEverything) {
  TempDir dir;
  const fs::path path = dir / "data" / "nested" / kDatabaseFileName;
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();

  EXPECT_EQ(testing::mode_of(dir / "data"), 0700u);
  EXPECT_EQ(testing::mode_of(dir / "data" / "nested"), 0700u);
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_EQ(testing::mode_of(path.string() + "-wal"), 0600u);
  EXPECT_EQ(testing::mode_of(path.string() + "-shm"), 0600u);
  EXPECT_EQ(testing::mode_of(path.string() + ".migrate.lock"), 0600u);

  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM _sqlx_migrations"), testing::migration_count());
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1 AND execution_time > 0 "
                  "AND length(checksum) = 48"),
            testing::migration_count());
  auto users = db->run_sync([](Connection& c) -> std::expected<std::vector<models::User>, DbError> {
    auto r = c.fetch_all<models::User>("SELECT * FROM users");
    if (!r) return std::unexpected(DbError::Query(r.error()));
    return std::move(*r);
  });
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].id, "system_default_user");
  EXPECT_EQ((*users)[0].username, "admin");
  EXPECT_EQ((*users)[0].password_hash, "");
  EXPECT_EQ((*users)[0].created_at, (*users)[0].updated_at);
  EXPECT_GT((*users)[0].created_at, 1'600'000'000'000);
  EXPECT_EQ((*users)[0].email, std::nullopt);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM system_settings"), 0);
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);

  // Debian's sqlite3 tool reads the same file on its own.
  EXPECT_EQ(testing::sqlite3_cli(path,
                                 "PRAGMA journal_mode; "
                                 "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1; "
                                 "SELECT id, username, password_hash FROM users; "
                                 "SELECT COUNT(*) FROM agent_metadata; "
                                 "PRAGMA integrity_check; PRAGMA foreign_key_check;"),
            fmt::format("wal\n{}\nsystem_default_user|admin|\n21\nok\n",
                        testing::migration_count()));
}

// One line of a query plan.
struct PlanLine {
  std::string detail;
};
constexpr auto sql_row(base::Tag<PlanLine>) {
  return row<PlanLine>(column("detail", &PlanLine::detail));
}

TEST(Database, MessageLookupsStillUseAnIndexWithoutTheDroppedOnes) {
  TempDir dir;
  auto db = init_database_staged_sync(dir / kDatabaseFileName);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('idx_messages_conversation_id', 'idx_messages_conv_created_desc', "
                  "'idx_messages_type')"),
            0);
  struct Case {
    std::string_view sql;
    std::string_view index;
  };
  const Case cases[] = {
      {"SELECT * FROM messages WHERE conversation_id = ? AND type NOT IN ('cron_trigger', "
       "'skill_suggest') ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
       "idx_messages_conv_order"},
      {"SELECT * FROM messages WHERE conversation_id = ? AND type NOT IN ('cron_trigger', "
       "'skill_suggest') ORDER BY created_at ASC, id ASC LIMIT ? OFFSET ?",
       "idx_messages_conv_order"},
      {"SELECT COUNT(*) FROM messages WHERE conversation_id = ? AND type NOT IN "
       "('cron_trigger', 'skill_suggest')",
       "idx_messages_conv_order"},
      {"SELECT * FROM messages WHERE conversation_id = ? AND type = 'cron_trigger' "
       "ORDER BY created_at ASC, id ASC",
       "idx_messages_"},
      {"DELETE FROM messages WHERE conversation_id = ?", "idx_messages_conv_order"},
      {"SELECT * FROM messages WHERE type = ? ORDER BY created_at DESC LIMIT 10",
       "idx_messages_type_created"},
      // The start-up's probe for the newest message time.
      {"SELECT created_at FROM messages ORDER BY created_at DESC LIMIT 1",
       "idx_messages_created_at"},
  };
  for (const Case& c : cases) {
    auto plan = db->run_sync([&](Connection& conn) -> std::expected<std::vector<PlanLine>, DbError> {
      auto r = conn.fetch_all<PlanLine>(fmt::format("EXPLAIN QUERY PLAN {}", c.sql));
      if (!r) return std::unexpected(DbError::Query(r.error()));
      return std::move(*r);
    });
    ASSERT_TRUE(plan) << c.sql << ": " << plan.error().message();
    std::string details;
    for (const PlanLine& line : *plan) details += line.detail + "; ";
    EXPECT_NE(details.find(c.index), std::string::npos) << c.sql << "\n" << details;
    EXPECT_EQ(details.find("SCAN messages;"), std::string::npos) << c.sql << "\n" << details;
    // Only rows of one time are sorted by id ("FOR RIGHT PART OF ORDER BY").
    EXPECT_EQ(details.find("TEMP B-TREE FOR ORDER BY"), std::string::npos)
        << c.sql << "\n" << details;
  }
}

TEST(Database, ASecondStartAppliesNothingAndKeepsTheSystemUser) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  std::string before;
  {
    auto db = init_database_staged_sync(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(exec(*db,
                     "UPDATE users SET username = 'root', password_hash = 'h' WHERE id = "
                     "'system_default_user'"));
    before = testing::sqlite3_cli(
        path, "SELECT version, installed_on, execution_time FROM _sqlx_migrations");
    db->close_sync();
  }
  testing::LogCapture log;
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(testing::sqlite3_cli(
                path, "SELECT version, installed_on, execution_time FROM _sqlx_migrations"),
            before);
  EXPECT_TRUE(log.find(spdlog::level::info, "Applied migration").empty());
  EXPECT_EQ(testing::sqlite3_cli(path, "SELECT id, username, password_hash FROM users"),
            "system_default_user|root|h\n");
  EXPECT_EQ(log.find(spdlog::level::info, "Database initialized at " + path.string()).size(), 1u);
}

TEST(Database, AModifiedMigrationStopsTheStart) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  struct Case {
    std::string tamper;
    std::string error;
  };
  const Case cases[] = {
      {"UPDATE _sqlx_migrations SET checksum = zeroblob(48) WHERE version = 3",
       "database.migration: Migration failed: migration 3 was previously applied but has been "
       "modified"},
      {"INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9999, 'from the future', TRUE, zeroblob(48), 1)",
       "database.migration: Migration failed: migration 9999 was previously applied but is missing "
       "in the resolved migrations"},
      {"UPDATE _sqlx_migrations SET success = FALSE WHERE version = 16",
       "database.migration: Migration failed: migration 16 is partially applied; fix and remove "
       "row from `_sqlx_migrations` table"},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    {
      auto db = init_database_staged_sync(path);
      ASSERT_TRUE(db) << db.error().message();
      ASSERT_TRUE(exec(*db, c.tamper));
      db->close_sync();
    }
    auto again = init_database_staged_sync(path);
    ASSERT_FALSE(again) << c.tamper;
    EXPECT_EQ(again.error().message(), c.error);
    EXPECT_EQ(again.error().source.kind(), DbError::Kind::Migration);
  }
}

TEST(Database, AFileThatIsNotADatabaseIsMovedAsideWithItsSidecars) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  // A database whose last commit is still only in its -wal, still open in
  // another process (so nothing checkpoints it), and whose main file then
  // lost its header.
  ConnectOptions options;
  options.path = path;
  auto other = Connection::open(options);
  ASSERT_TRUE(other);
  ASSERT_TRUE(
      other->execute_batch("CREATE TABLE notes (t TEXT); PRAGMA wal_checkpoint(TRUNCATE);"));
  sqlite3_db_config(other->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_TRUE(other->execute_batch(
      "PRAGMA wal_autocheckpoint = 0; INSERT INTO notes VALUES ('only in the wal');"));
  std::string damaged = testing::read_file(path);
  ASSERT_GE(damaged.size(), 16u);
  damaged.replace(0, 16, "not a database!!");
  testing::write_file(path, damaged);
  const std::string wal = testing::read_file(path.string() + "-wal");
  ASSERT_FALSE(wal.empty());

  testing::LogCapture log;
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();

  auto first =
      log.find(spdlog::level::warn, "Database initialization failed, attempting recovery: ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("database.open: Database query failed: file is not a database"),
            std::string::npos);
  auto recovered = log.find(spdlog::level::warn, "code=BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NE(recovered[0].find("stage=database.recovery"), std::string::npos);

  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (is_main_backup(name)) backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(testing::read_file(backups[0]) == damaged) << "main file changed";
  // The backup is complete: its -wal moved with it, unchanged; and the new
  // database did not replay it.
  EXPECT_TRUE(testing::read_file(backups[0].string() + "-wal") == wal) << "-wal changed or missing";
  EXPECT_TRUE(fs::exists(backups[0].string() + "-shm"));
  EXPECT_NE(recovered[0].find("backup_path=" + backups[0].string()), std::string::npos);
  EXPECT_EQ(
      log.find(spdlog::level::warn, "Backing up corrupted database to: " + backups[0].string())
          .size(),
      1u);

  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1"),
            testing::migration_count());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes'"), 0);
}

TEST(Database, StartUpErrorsWithoutRecovery) {
  TempDir dir;
  // The parent "directory" is a file.
  testing::write_file(dir / "plain", "x");
  auto no_dir = init_database_staged_sync(dir / "plain" / "sub" / kDatabaseFileName);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().stage, kStageOpen);
  EXPECT_EQ(no_dir.error().source.kind(), DbError::Kind::Init);
  EXPECT_EQ(
      no_dir.error().message().rfind(
          "database.open: Database initialization failed: Failed to create database directory: ",
          0),
      0u);

  // A database path that is a directory: open fails, and since no file is
  // there, nothing is recovered or renamed.
  fs::create_directory(dir / "isdir.db");
  testing::LogCapture log;
  auto on_dir = init_database_staged_sync(dir / "isdir.db");
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(on_dir.error().stage, kStageOpen);
  EXPECT_EQ(on_dir.error().source.kind(), DbError::Kind::Query);
  EXPECT_TRUE(log.find(spdlog::level::warn, "attempting recovery").empty());
  EXPECT_TRUE(fs::is_directory(dir / "isdir.db"));

  auto plain = init_database_sync(dir / "plain" / "x.db");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), DbError::Kind::Init);
}

TEST(Database, StartsWithoutTheLockWhenItCannotBeTaken) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  fs::create_directory(migrate_lock_path(path));
  testing::LogCapture log;
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();
  auto lines = log.find(spdlog::level::warn, "Could not acquire database startup lock ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(migrate_lock_path(path).string() + ": "), std::string::npos);
}

TEST(Database, LockPathNames) {
  EXPECT_EQ(migrate_lock_path("/d/pellix-backend.db"),
            fs::path("/d/pellix-backend.db.migrate.lock"));
  EXPECT_EQ(migrate_lock_path("/d/"), fs::path("/d/quroui.migrate.lock"));
  EXPECT_EQ(migrate_lock_path("/d/.."), fs::path("/d/quroui.migrate.lock"));
  EXPECT_EQ(migrate_lock_path(fs::path("/d/\xff\xfe.db")), fs::path("/d/quroui.migrate.lock"));
}

TEST(Database, AClosedDatabaseFailsAtOnce) {
  TempDir dir;
  auto db = init_database_staged_sync(dir / kDatabaseFileName);
  ASSERT_TRUE(db);
  const Database copy = *db;  // a repository's clone
  db->close_sync();
  auto r = copy.run_sync([](Connection&) -> std::expected<void, DbError> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Database query failed: attempted to acquire a connection on a closed pool");
}

// --- the asynchronous entry points ------------------------------------------------

template <class T>
T run_on(boost::asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> base::Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  base::wait_for_blocking_jobs(std::chrono::seconds(30));
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

TEST(Database, RunsQueriesOffTheCallingThreadAndResumesOnIt) {
  TempDir dir;
  boost::asio::io_context io;
  auto db = run_on(io, init_database_staged(dir / kDatabaseFileName));
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(exec(*db, "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));

  const std::thread::id io_thread = std::this_thread::get_id();
  auto task = [](Database db, std::thread::id io_thread) -> base::Task<std::string> {
    std::thread::id worker;
    auto inserted =
        co_await db.write_transaction([&](Connection& c) -> std::expected<std::int64_t, DbError> {
          worker = std::this_thread::get_id();
          auto r = c.execute("INSERT INTO kv VALUES ('a', 1)");
          if (!r) return std::unexpected(DbError::Query(r.error()));
          return *r;
        });
    if (!inserted || *inserted != 1) co_return "insert failed";
    if (worker == io_thread) co_return "ran on the I/O thread";
    if (std::this_thread::get_id() != io_thread) co_return "resumed elsewhere";
    // A failing transaction leaves nothing behind.
    auto failed = co_await db.write_transaction([](Connection& c) -> std::expected<void, DbError> {
      (void)c.execute("INSERT INTO kv VALUES ('b', 2)");
      return std::unexpected(DbError::Conflict("kv 'b'"));
    });
    if (failed || failed.error().kind() != DbError::Kind::Conflict) co_return "no conflict";
    auto n = co_await db.run([](Connection& c) -> std::expected<std::int64_t, DbError> {
      auto r = c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM kv");
      if (!r) return std::unexpected(DbError::Query(r.error()));
      return *r;
    });
    if (!n || *n != 1) co_return "rolled-back row is there";
    // A job owning what it captures is named before it is awaited (GCC 12
    // destroys owning temporaries of a co_await expression twice).
    std::string key(64, 'k');
    auto lookup = [key = std::move(key)](
                      Connection& c) -> std::expected<std::optional<std::int64_t>, DbError> {
      auto r = c.fetch_optional<std::int64_t>("SELECT v FROM kv WHERE k = ?", key);
      if (!r) return std::unexpected(DbError::Query(r.error()));
      return *r;
    };
    auto missing = co_await db.run(std::move(lookup));
    if (!missing || missing->has_value()) co_return "lookup failed";
    std::string caught;
    try {
      (void)co_await db.run([](Connection&) -> std::expected<void, DbError> {
        throw std::runtime_error("from the job");
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    if (caught != "from the job") co_return "exception lost";
    co_await db.close();
    auto closed = co_await db.run([](Connection&) -> std::expected<void, DbError> { return {}; });
    if (closed) co_return "closed pool handed out a connection";
    co_return "ok";
  };
  EXPECT_EQ(run_on(io, task(*db, io_thread)), "ok");
}

// A chain of steps on the blocking pool runs its queries in place, one after
// another on its own thread, and what a query throws reaches the steps.
TEST(Database, QueriesOfStepsOnTheBlockingPoolRunOnTheStepsThread) {
  TempDir dir;
  boost::asio::io_context io;
  auto db = run_on(io, init_database_staged(dir / kDatabaseFileName));
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(exec(*db, "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));

  auto steps = [](Database db, std::thread::id io_thread) -> base::Task<std::string> {
    const std::thread::id steps_thread = std::this_thread::get_id();
    if (steps_thread == io_thread) co_return "steps ran on the I/O thread";
    std::thread::id worker;
    std::size_t in_flight = 0;  // the steps alone, when in place
    auto inserted =
        co_await db.write_transaction([&](Connection& c) -> std::expected<std::int64_t, DbError> {
          worker = std::this_thread::get_id();
          in_flight = base::blocking_jobs_in_flight();
          auto r = c.execute("INSERT INTO kv VALUES ('a', 1)");
          if (!r) return std::unexpected(DbError::Query(r.error()));
          return *r;
        });
    if (!inserted || *inserted != 1) co_return "insert failed";
    if (worker != steps_thread || in_flight != 1)
      co_return "the write was handed to another thread";
    auto n = co_await db.run([&](Connection& c) -> std::expected<std::int64_t, DbError> {
      worker = std::this_thread::get_id();
      auto r = c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM kv");
      if (!r) return std::unexpected(DbError::Query(r.error()));
      return *r;
    });
    if (!n || *n != 1) co_return "the row is not there";
    if (worker != steps_thread) co_return "the read was handed to another thread";
    try {
      (void)co_await db.run([](Connection&) -> std::expected<void, DbError> {
        throw std::runtime_error("from the job");
      });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "from the job" ? "ok" : "exception changed";
    }
    co_return "exception lost";
  };
  auto chain = [](base::Task<std::string> steps,
                  std::thread::id io_thread) -> base::Task<std::string> {
    std::string outcome = co_await base::run_on_blocking_pool(std::move(steps));
    if (std::this_thread::get_id() != io_thread) co_return "resumed elsewhere";
    co_return outcome;
  };
  const std::thread::id io_thread = std::this_thread::get_id();
  EXPECT_EQ(run_on(io, chain(steps(*db, io_thread), io_thread)), "ok");
}

// --- several processes starting at once ----------------------------------------

// Runs in a child process (see below); skipped when run directly.
TEST(DatabaseChild, OpensTheSharedFile) {
  const char* path = std::getenv("QUROUI_DB_TEST_CHILD_PATH");
  if (path == nullptr) GTEST_SKIP() << "runs only as a child of the multi-process tests";
  // Start together with the sibling.
  const fs::path go = fs::path(path).parent_path() / "go";
  while (!fs::exists(go)) std::this_thread::yield();
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1"),
            testing::migration_count());
}

void start_two_children_on(const fs::path& path) {
  const std::vector<std::string> env = {"QUROUI_DB_TEST_CHILD_PATH=" + path.string()};
  auto a = testing::spawn_self("DatabaseChild.OpensTheSharedFile", env);
  auto b = testing::spawn_self("DatabaseChild.OpensTheSharedFile", env);
  testing::write_file(path.parent_path() / "go", "");
  for (auto* child : {&a, &b}) {
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << child->out();
  }
}

TEST(Database, TwoProcessesOpeningOneNewFileBothSucceed) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  start_two_children_on(path);
  EXPECT_EQ(
      testing::sqlite3_cli(path,
                           "SELECT COUNT(*), SUM(success) FROM _sqlx_migrations; "
                           "SELECT COUNT(*) FROM users; SELECT COUNT(*) FROM agent_metadata;"),
      fmt::format("{0}|{0}\n1\n21\n", testing::migration_count()));
}

TEST(Database, TwoProcessesRecoveringOneCorruptFileMakeOneBackup) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  testing::write_file(path, std::string(8192, 'z'));
  start_two_children_on(path);
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (is_main_backup(entry.path().filename().string())) ++backups;
  }
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(testing::sqlite3_cli(
                path, "SELECT COUNT(*) FROM _sqlx_migrations; SELECT COUNT(*) FROM users;"),
            fmt::format("{}\n1\n", testing::migration_count()));
}

}  // namespace
}  // namespace quroui::db
