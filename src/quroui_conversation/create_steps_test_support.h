// Test helpers for the unit tests of the creation steps: a fresh migrated
// database (with the seeded agent catalogue) in a temporary directory, and
// a skill resolver that answers what a test sets and records what it was
// asked.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "quroui_conversation/collaborators.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "support/temp_dir.h"

namespace quroui::conversation::create_test_support {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_sync(dir_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    if (db_) db_->close_sync();
  }

  const db::Database& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  template <class T>
  T run(base::Task<T> task) {
    return base::testing::run_task(std::move(task));
  }

  // Runs `sql` (a batch of statements without values, or one statement
  // with its values); fails the test on error.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto done = db_->run_sync([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if constexpr (sizeof...(A) == 0) {
        if (auto ran = c.execute_batch(sql); !ran) {
          return std::unexpected(db::DbError::Query(ran.error()));
        }
      } else {
        if (auto ran = c.execute(sql, args...); !ran) {
          return std::unexpected(db::DbError::Query(ran.error()));
        }
      }
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // The users "u1" (alice) and "u2" (bob).
  void seed_users() {
    exec(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
        "('u1', 'alice', '', 1, 1), ('u2', 'bob', '', 1, 1)");
  }

  // The first column of the first row of `sql` with its values.
  template <class T, class... A>
  std::optional<T> one(std::string_view sql, const A&... args) {
    auto got =
        db_->run_sync([&](db::Connection& c) -> std::expected<std::optional<T>, db::DbError> {
          auto v = c.fetch_optional<T>(sql, args...);
          if (!v) return std::unexpected(db::DbError::Query(v.error()));
          return std::move(*v);
        });
    EXPECT_TRUE(got) << sql << ": " << got.error().message();
    return got ? std::move(*got) : std::nullopt;
  }

  testkit::TempDir dir_{"quroui_conversation_create"};
  std::optional<db::Database> db_;
};

// A built-in ACP catalogue row of `backend`, for tests to adjust and store
// beside the seeded catalogue.
inline db::AgentMetadataRowInput builtin_agent(std::string id, std::string name,
                                               std::string backend) {
  db::AgentMetadataRowInput row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.backend = std::move(backend);
  row.agent_type = "acp";
  row.agent_source = "builtin";
  return row;
}

// Answers the names and skills a test gives it and records every call.
class RecordingSkillResolver final : public SkillResolver {
 public:
  struct LinkCall {
    std::filesystem::path workspace;
    std::vector<std::string> dirs;
    std::vector<ResolvedAgentSkill> skills;
  };

  std::vector<std::string> auto_inject;
  // resolve_skills answers the skills among these whose names it is asked.
  std::vector<ResolvedAgentSkill> known;
  std::size_t links_made = 0;

  std::vector<std::vector<std::string>> resolve_calls;
  std::vector<LinkCall> link_calls;

  base::Task<std::vector<std::string>> auto_inject_names() override { co_return auto_inject; }

  base::Task<std::vector<ResolvedAgentSkill>> resolve_skills(
      std::vector<std::string> names) override {
    std::vector<ResolvedAgentSkill> found;
    for (const auto& skill : known) {
      for (const auto& name : names) {
        if (skill.name == name) found.push_back(skill);
      }
    }
    resolve_calls.push_back(std::move(names));
    co_return found;
  }

  base::Task<std::size_t> link_workspace_skills(std::filesystem::path workspace,
                                                std::vector<std::string> dirs,
                                                std::vector<ResolvedAgentSkill> skills) override {
    link_calls.push_back({std::move(workspace), std::move(dirs), std::move(skills)});
    co_return links_made;
  }
};

}  // namespace quroui::conversation::create_test_support
