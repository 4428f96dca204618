// Test helpers for the repositories: a fresh migrated database in a
// temporary directory, opened through the start-up API, and runners that
// drive repository tasks through a real io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/test_support.h"

namespace quroui::db::testing {

// Runs `task` to completion on a fresh io_context on the calling thread. A
// job of the blocking pool lets go of the loop's executor only after it has
// handed its completion back, so the loop outlives every such job.
template <class T>
T run_task(base::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> base::Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  base::wait_for_blocking_jobs(std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Starts every task at once on one io_context served by `threads` threads
// and returns when all have finished. The first exception is rethrown.
inline void run_parallel(std::vector<base::Task<void>> tasks, int threads) {
  boost::asio::io_context io;
  std::mutex mu;
  std::exception_ptr failure;
  for (auto& task : tasks) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      std::lock_guard lock(mu);
      if (e && !failure) failure = e;
    });
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  base::wait_for_blocking_jobs(std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
}

// A migrated database of its own per test, and direct SQL for fixtures and
// for reading results back.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = init_database_staged_sync(dir_ / kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    if (db_) db_->close_sync();
  }

  const Database& db() const { return *db_; }

  // Runs a script; fails the test on error.
  void exec(const std::string& sql) const {
    auto r = db_->run_sync([&](Connection& c) -> std::expected<void, DbError> {
      if (auto e = c.execute_batch(sql); !e) return std::unexpected(DbError::Query(e.error()));
      return {};
    });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // The first column of the first row of `sql` as T (absent without a row).
  template <class T>
  std::optional<T> one(const std::string& sql) const {
    auto r = db_->run_sync([&](Connection& c) -> std::expected<std::optional<T>, DbError> {
      auto v = c.fetch_optional<T>(sql);
      if (!v) return std::unexpected(DbError::Query(v.error()));
      return std::move(*v);
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? std::move(*r) : std::nullopt;
  }

  std::int64_t count(const std::string& sql) const { return one<std::int64_t>(sql).value_or(-1); }

  // The assistant definition 'd1' (key 'k1', named 'A') that snapshots and
  // preferences refer to, and a snapshot of it for a conversation.
  void add_assistant_definition() const {
    exec(R"(
      INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name,
        agent_backend, rule_resource_type, default_model_mode, default_permission_mode,
        default_skills_mode, default_mcps_mode, created_at, updated_at)
        VALUES ('d1', 'k1', 'user', 'user', 'A', 'claude', 'none', 'auto', 'auto', 'auto', 'auto',
                1, 1);
    )");
  }
  void add_assistant_snapshot(const std::string& conversation_id) const {
    exec(
        "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, "
        "assistant_key, assistant_source, assistant_name, agent_backend, default_model_mode, "
        "default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at) "
        "VALUES ('" +
        conversation_id +
        "', 'd1', 'k1', 'user', 'A', 'claude', 'auto', 'auto', 'auto', 'auto', 1, 1)");
  }

  // Keeps the start-up log lines of every test out of the output.
  LogCapture quiet_;
  TempDir dir_;
  std::optional<Database> db_;
};

// Expects `result` to hold the error of `kind` whose payload text is `text`.
template <class T>
void expect_error(const std::expected<T, DbError>& result, DbError::Kind kind,
                  const std::string& text) {
  ASSERT_FALSE(result.has_value()) << "expected an error: " << text;
  EXPECT_EQ(result.error().kind(), kind) << result.error().message();
  if (kind != DbError::Kind::Query) {
    EXPECT_EQ(result.error().payload_text(), text);
  }
}

}  // namespace quroui::db::testing
