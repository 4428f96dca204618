#include "quroui_db/repository/acp_session_repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using testing::expect_error;
using testing::run_parallel;
using testing::run_task;

AcpSessionRowInput input(std::string conversation) {
  return {.conversation_id = std::move(conversation),
          .agent_backend = "claude",
          .agent_source = "builtin",
          .agent_id = "2d23ff1c"};
}

// Expects an Init error whose text starts with `prefix`.
template <class T>
void expect_init(const std::expected<T, DbError>& result, std::string_view prefix) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DbError::Kind::Init) << result.error().message();
  EXPECT_EQ(result.error().payload_text().substr(0, prefix.size()), prefix);
}

class AcpSessionRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteAcpSessionRepository>(db());
  }

  void create(std::string conversation) {
    auto row = run_task(repo_->create(input(std::move(conversation))));
    ASSERT_TRUE(row) << row.error().message();
  }

  void store_config(std::string_view text) {
    auto done = db().run_sync([&](Connection& c) -> std::expected<void, DbError> {
      auto r =
          c.execute("UPDATE acp_session SET session_config = ? WHERE conversation_id = 'c1'", text);
      if (!r) return std::unexpected(DbError::Query(r.error()));
      return {};
    });
    ASSERT_TRUE(done);
  }

  std::string stored_config() {
    return one<std::string>("SELECT session_config FROM acp_session WHERE conversation_id = 'c1'")
        .value_or("<no row>");
  }

  std::shared_ptr<IAcpSessionRepository> repo_;
};

TEST_F(AcpSessionRepositoryTest, CreateStartsIdleWithAnEmptyConfiguration) {
  const std::int64_t before = common::now_ms();
  auto row = run_task(repo_->create(input("c1")));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->conversation_id, "c1");
  EXPECT_EQ(row->agent_backend, "claude");
  EXPECT_EQ(row->agent_source, "builtin");
  EXPECT_EQ(row->agent_id, "2d23ff1c");
  EXPECT_EQ(row->session_id, std::nullopt);
  EXPECT_EQ(row->session_status, "idle");
  EXPECT_EQ(row->session_config, "{}");
  EXPECT_GE(row->last_active_at.value_or(0), before);
  EXPECT_EQ(row->suspended_at, std::nullopt);
  EXPECT_EQ(run_task(repo_->get("c1")).value(), *row);
  EXPECT_EQ(run_task(repo_->load_runtime_state("c1")).value(), PersistedSessionState{});

  ASSERT_TRUE(run_task(repo_->update_session_id("c1", "sess-1")).value());
  auto again = run_task(repo_->create(input("c1")));
  expect_error(again, DbError::Kind::Conflict,
               "acp_session row for conversation 'c1' already exists");
  EXPECT_EQ(run_task(repo_->get("c1")).value()->session_id, "sess-1");
}

TEST_F(AcpSessionRepositoryTest, MissingRowsAreFalseOrAbsent) {
  EXPECT_EQ(run_task(repo_->get("none")).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->update_session_id("none", "s")).value(), false);
  EXPECT_EQ(run_task(repo_->remove("none")).value(), false);
  EXPECT_EQ(run_task(repo_->load_runtime_state("none")).value(), std::nullopt);
  EXPECT_EQ(
      run_task(repo_->save_runtime_state("none", {.current_mode_id = std::string("m")})).value(),
      false);
  // Nothing to save: true at once, row or not.
  EXPECT_EQ(run_task(repo_->save_runtime_state("none", {})).value(), true);
  create("c1");
  EXPECT_EQ(run_task(repo_->remove("c1")).value(), true);
  EXPECT_EQ(run_task(repo_->get("c1")).value(), std::nullopt);
}

TEST_F(AcpSessionRepositoryTest, SaveRuntimeStateMergesIntoTheStoredConfiguration) {
  using P = base::Patch<std::string>;
  struct Case {
    const char* name;
    const char* stored;
    PersistedSessionStateUpdate update;
    const char* after;        // the stored text afterwards
    const char* init_prefix;  // the Init error, when the save fails
  };
  const Case cases[] = {
      {"set a mode",
       "{}",
       {.current_mode_id = std::string("plan")},
       R"({"runtime":{"current_mode_id":"plan"}})",
       nullptr},
      {"null removes the member",
       R"({"runtime":{"current_mode_id":"plan"}})",
       {.current_mode_id = P::null()},
       R"({"runtime":{}})",
       nullptr},
      {"null of a missing member",
       "{}",
       {.current_model_id = P::null()},
       R"({"runtime":{}})",
       nullptr},
      {"documents are parsed and keys sorted at every depth",
       R"({"z":{"y":1,"x":2},"runtime":{"other":true}})",
       {.config_selections = std::string(R"({"b":1,"a":{"d":0,"c":1}})"),
        .context_usage = std::string("null")},
       R"({"runtime":{"config_selections":{"a":{"c":1,"d":0},"b":1},"context_usage":null,"other":true},"z":{"x":2,"y":1}})",
       nullptr},
      {"unreadable text is replaced",
       "not json",
       {.current_model_id = std::string("gpt")},
       R"({"runtime":{"current_model_id":"gpt"}})",
       nullptr},
      {"not an object",
       "[]",
       {.current_mode_id = std::string("plan")},
       "[]",
       "session_config is not a JSON object"},
      {"runtime not an object",
       R"({"runtime":5})",
       {.current_mode_id = std::string("plan")},
       R"({"runtime":5})",
       "session_config.runtime is not a JSON object"},
      {"runtime null",
       R"({"runtime":null})",
       {.current_mode_id = std::string("plan")},
       R"({"runtime":null})",
       "session_config.runtime is not a JSON object"},
      {"bad config_selections writes nothing",
       R"({"runtime":{"current_mode_id":"old"}})",
       {.current_mode_id = std::string("new"), .config_selections = std::string("{bad")},
       R"({"runtime":{"current_mode_id":"old"}})",
       "invalid config_selections JSON: "},
      {"bad context_usage writes nothing",
       "{}",
       {.context_usage = std::string("")},
       "{}",
       "invalid context_usage JSON: "},
  };
  create("c1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_config(c.stored);
    auto saved = run_task(repo_->save_runtime_state("c1", c.update));
    if (c.init_prefix) {
      expect_init(saved, c.init_prefix);
    } else {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_TRUE(*saved);
    }
    EXPECT_EQ(stored_config(), c.after);
  }
}

TEST_F(AcpSessionRepositoryTest, LoadRuntimeStateReadsWhatItCan) {
  struct Case {
    const char* stored;
    PersistedSessionState state;
  };
  const Case cases[] = {
      {R"({"runtime":{"current_mode_id":"m","config_selections":{"b":1,"a":[1,2]}}})",
       {.current_mode_id = "m", .config_selections = R"({"a":[1,2],"b":1})"}},
      {R"({"runtime":{"current_model_id":5,"context_usage":null}})", {.context_usage = "null"}},
      {R"({"runtime":{"current_mode_id":"m","current_model_id":"x","config_selections":"s","context_usage":7}})",
       {.current_mode_id = "m",
        .current_model_id = "x",
        .config_selections = R"("s")",
        .context_usage = "7"}},
      {"[]", {}},
      {R"({"runtime":[1]})", {}},
      {R"({"other":1})", {}},
  };
  create("c1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_config(c.stored);
    EXPECT_EQ(run_task(repo_->load_runtime_state("c1")).value(), c.state);
  }
  store_config("not json");
  expect_init(run_task(repo_->load_runtime_state("c1")), "invalid session_config JSON: ");
}

TEST_F(AcpSessionRepositoryTest, ASaveWhoseRowVanishesBeforeTheWriteIsFalse) {
  create("c1");
  // The row is read but the write finds nothing to change, as when the row
  // is deleted between the two.
  exec(
      "CREATE TRIGGER vanish BEFORE UPDATE ON acp_session "
      "BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(
      run_task(repo_->save_runtime_state("c1", {.current_mode_id = std::string("m")})).value(),
      false);
}

base::Task<void> save_rounds(std::shared_ptr<IAcpSessionRepository> repo, int field, int rounds,
                             std::atomic<int>* failures) {
  for (int i = 0; i < rounds; ++i) {
    PersistedSessionStateUpdate update;
    const std::string value = fmt::format(R"({{"n":{}}})", i);
    switch (field) {
      case 0:
        update.current_mode_id = fmt::format("mode-{}", i);
        break;
      case 1:
        update.current_model_id = fmt::format("model-{}", i);
        break;
      case 2:
        update.config_selections = value;
        break;
      default:
        update.context_usage = value;
        break;
    }
    auto saved = co_await repo->save_runtime_state("c1", std::move(update));
    if (!saved || !*saved) failures->fetch_add(1);
  }
}

TEST_F(AcpSessionRepositoryTest, ConcurrentSavesOfOneRowLoseNoMember) {
  create("c1");
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<base::Task<void>> tasks;
  for (int field = 0; field < 4; ++field) {
    // Two writers per member, so every member is also raced for.
    tasks.push_back(save_rounds(repo_, field, kRounds, &failures));
    tasks.push_back(save_rounds(repo_, field, kRounds, &failures));
  }
  run_parallel(std::move(tasks), 4);
  EXPECT_EQ(failures.load(), 0);
  const std::string last = fmt::format(R"({{"n":{}}})", kRounds - 1);
  EXPECT_EQ(run_task(repo_->load_runtime_state("c1")).value(),
            (PersistedSessionState{.current_mode_id = fmt::format("mode-{}", kRounds - 1),
                                   .current_model_id = fmt::format("model-{}", kRounds - 1),
                                   .config_selections = last,
                                   .context_usage = last}));
}

}  // namespace
}  // namespace quroui::db
