// Test helpers for the agent registry: a migrated database of its own (the
// migrations seed the built-in catalogue rows), and a loop stepped by the
// test on which registry tasks run to completion. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async_test_support.h"
#include "base/task.h"
#include "base/testing.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::registry_test {

// Ids of seeded built-in rows.
inline constexpr const char* kGeminiId = "cc126dd5";
inline constexpr const char* kAuggieId = "eb895030";
inline constexpr const char* kClaudeId = "2d23ff1c";

// Runs `task` on `loop` until it finishes (database work resumes there from
// the blocking pool), failing the test after 10 s.
template <class T>
T drive(base::async_test::SteppedLoop& loop, base::Task<T> task) {
  base::async_test::Spawned<T> spawned(loop, std::move(task));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!spawned.done() && std::chrono::steady_clock::now() < deadline) {
    loop.io.run_one_for(std::chrono::milliseconds(10));
  }
  if (!spawned.done()) throw std::runtime_error("task did not finish within 10 s");
  if (spawned.error) std::rethrow_exception(spawned.error);
  if constexpr (!std::is_void_v<T>) return std::move(*spawned.result);
}

// Forwards every call to the repository it wraps; a test overrides the
// calls it wants to fail, answer or hold.
class ForwardingAgentMetadataRepository : public db::IAgentMetadataRepository {
 public:
  explicit ForwardingAgentMetadataRepository(std::shared_ptr<db::IAgentMetadataRepository> inner)
      : inner_(std::move(inner)) {}

  Result<std::vector<Row>> list_all() override { return inner_->list_all(); }
  Result<std::optional<Row>> get(std::string id) override { return inner_->get(std::move(id)); }
  Result<std::optional<Row>> find_by_source_and_name(std::string source,
                                                     std::string name) override {
    return inner_->find_by_source_and_name(std::move(source), std::move(name));
  }
  Result<std::optional<Row>> find_builtin_by_backend(std::string backend) override {
    return inner_->find_builtin_by_backend(std::move(backend));
  }
  Result<Row> upsert(db::AgentMetadataRowInput input) override {
    return inner_->upsert(std::move(input));
  }
  Result<std::optional<Row>> apply_handshake(std::string id,
                                             db::AgentHandshakeUpdate update) override {
    return inner_->apply_handshake(std::move(id), std::move(update));
  }
  Result<bool> set_enabled(std::string id, bool enabled) override {
    return inner_->set_enabled(std::move(id), enabled);
  }
  Result<bool> remove(std::string id) override { return inner_->remove(std::move(id)); }

 protected:
  const std::shared_ptr<db::IAgentMetadataRepository> inner_;
};

// A freshly migrated database, its agent-metadata repository, and a
// registry over it on a stepped loop.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_staged_sync(dir_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    repository_ = std::make_shared<db::SqliteAgentMetadataRepository>(*db_);
    registry_ = AgentRegistry::make(loop_.io.get_executor(), repository_);
    logs_.clear();
  }
  void TearDown() override {
    registry_.reset();
    if (db_) db_->close_sync();
  }

  template <class T>
  T run(base::Task<T> task) {
    return drive(loop_, std::move(task));
  }

  void hydrate() {
    auto loaded = run(registry_->hydrate());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
  }

  std::optional<api_types::AgentMetadata> get(const std::string& id) {
    return run(registry_->get(id));
  }

  // Runs a script; fails the test on error.
  void exec(const std::string& sql) {
    auto done = db_->run_sync([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto e = c.execute_batch(sql); !e) return std::unexpected(db::DbError::Query(e.error()));
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // The first column of the first row of `sql`; absent for NULL or no row.
  std::optional<std::string> text(const std::string& sql) {
    auto value = db_->run_sync(
        [&](db::Connection& c) -> std::expected<std::optional<std::string>, db::DbError> {
          auto v = c.fetch_optional<std::optional<std::string>>(sql);
          if (!v) return std::unexpected(db::DbError::Query(v.error()));
          return v->value_or(std::nullopt);
        });
    EXPECT_TRUE(value) << sql << ": " << value.error().message();
    return value ? *value : std::nullopt;
  }

  // A custom ACP row with the given id, name, backend and sort order, launched
  // as `my-agent --acp`.
  void insert_custom(const std::string& id, const std::string& name,
                     const std::string& backend = "mine", int sort_order = 5000) {
    exec(
        "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, command, "
        "args, sort_order, created_at, updated_at) VALUES ('" +
        id + "', '" + name + "', '" + backend + "', 'acp', 'custom', 'my-agent', '[\"--acp\"]', " +
        std::to_string(sort_order) + ", 1, 1)");
  }

  base::testing::LogCapture logs_;
  testkit::TempDir dir_{"quroui_agent_registry"};
  std::optional<db::Database> db_;
  base::async_test::SteppedLoop loop_;
  std::shared_ptr<db::SqliteAgentMetadataRepository> repository_;
  std::shared_ptr<AgentRegistry> registry_;
};

}  // namespace quroui::ai_agent::registry_test
