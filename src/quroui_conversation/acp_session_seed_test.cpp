#include "quroui_conversation/acp_session_seed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quroui_common/timestamp.h"
#include "quroui_conversation/create_steps_test_support.h"
#include "quroui_conversation/transaction.h"

namespace quroui::conversation {
namespace acp_session_seed_test {
namespace {

using base::Json;

class AcpSessionSeedTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    agents_ = std::make_shared<db::SqliteAgentMetadataRepository>(db());
    conversations_ = std::make_shared<db::SqliteConversationRepository>(db());
  }

  void add_builtin(std::string id, std::string name, std::string backend, std::int64_t sort) {
    auto row =
        create_test_support::builtin_agent(std::move(id), std::move(name), std::move(backend));
    row.sort_order = sort;
    ASSERT_TRUE(run(agents_->upsert(row)));
  }

  // Prepares the seed for `extra` and writes it in one transaction.
  ConversationResult<void> create_row(const std::string& id, const Json& extra) {
    auto seed = run(prepare_acp_session_seed(*agents_, id, extra));
    if (!seed) return std::unexpected(seed.error());
    return run(detail::in_transaction<void>(*conversations_, [&](db::ConversationTx& tx) {
      return create_acp_session_row(tx, *seed);
    }));
  }

  std::string stored(std::string_view column, std::string_view id = "c1") {
    return one<std::string>(
               fmt::format("SELECT {} FROM acp_session WHERE conversation_id = '{}'", column, id))
        .value_or("<no row>");
  }

  std::shared_ptr<db::SqliteAgentMetadataRepository> agents_;
  std::shared_ptr<db::SqliteConversationRepository> conversations_;
};

TEST_F(AcpSessionSeedTest, TheAgentIdIsGivenOrTheBackendsFirstBuiltinRow) {
  // Two built-in rows of one backend: the lower sort order wins, then the
  // name that sorts first.
  add_builtin("late", "A", "dup", 5);
  add_builtin("second", "b", "dup", 1);
  add_builtin("first", "B", "dup", 1);
  add_builtin("custom-1", "C", "other", 9);
  struct Case {
    const char* extra;
    const char* agent_id;
  };
  const Case cases[] = {
      {R"({"backend":"claude"})", "2d23ff1c"},  // the seeded catalogue
      {R"({"backend":"dup"})", "first"},
      {R"({"backend":"claude","agent_id":"custom-1"})", "custom-1"},
      {R"({"backend":"claude","agent_id":""})", "2d23ff1c"},
      {R"({"backend":"claude","agent_id":7})", "2d23ff1c"},
      {R"({"backend":"claude","agent_source":5})", "2d23ff1c"},
      {R"({"backend":"claude","agent_source":null})", "2d23ff1c"},
      {R"({"backend":"claude","agent_source":"Builtin"})", ""},
      {R"({"backend":"claude","agent_source":"custom"})", ""},
      {R"({"backend":"unknown"})", ""},
      {R"({"backend":""})", ""},
      {R"({})", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    auto id = run(resolve_session_agent_id(*agents_, Json::parse(c.extra)));
    ASSERT_TRUE(id) << c.extra << ": " << id.error().to_string();
    EXPECT_EQ(*id, c.agent_id) << c.extra;
  }
}

TEST_F(AcpSessionSeedTest, AFailedCatalogueLookupIsInternal) {
  db().close_sync();
  auto id = run(resolve_session_agent_id(*agents_, Json{{"backend", "claude"}}));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), ConversationError::Kind::Internal);
  EXPECT_TRUE(id.error().reason().starts_with("agent_metadata lookup: Database query failed: "))
      << id.error().reason();
  auto given = run(resolve_session_agent_id(*agents_, Json{{"agent_id", "x"}}));
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().kind(), ConversationError::Kind::Internal);
}

// An id that names no agent would make a conversation whose every message
// fails: it is refused, the id named, whatever else the extra says.
TEST_F(AcpSessionSeedTest, AnAgentIdOfNoAgentIsABadRequestNamingIt) {
  for (const char* extra :
       {R"({"agent_id":"no-such-row"})", R"({"backend":"claude","agent_id":"no-such-row"})"}) {
    auto id = run(resolve_session_agent_id(*agents_, Json::parse(extra)));
    ASSERT_FALSE(id) << extra;
    EXPECT_EQ(id.error().kind(), ConversationError::Kind::BadRequest) << extra;
    EXPECT_NE(id.error().reason().find("'no-such-row'"), std::string::npos) << id.error().reason();
  }
}

TEST_F(AcpSessionSeedTest, TheRowTakesTheExtrasAgentAndSeedsOnlyTheGivenModeAndModel) {
  add_builtin("c-9", "Mine", "codex", 9);
  struct Case {
    const char* extra;
    const char* backend;
    const char* source;
    const char* agent_id;
    const char* config;
  };
  const Case cases[] = {
      {R"({"backend":"claude","current_model_id":"m"})", "claude", "builtin", "2d23ff1c",
       R"({"runtime":{"current_model_id":"m"}})"},
      {R"({"backend":"claude","current_mode_id":"plan","current_model_id":"m"})", "claude",
       "builtin", "2d23ff1c", R"({"runtime":{"current_mode_id":"plan","current_model_id":"m"}})"},
      {R"({"current_mode_id":"  "})", "", "builtin", "", R"({"runtime":{"current_mode_id":"  "}})"},
      {R"({"current_mode_id":"","current_model_id":""})", "", "builtin", "", "{}"},
      {R"({"current_mode_id":1,"current_model_id":null})", "", "builtin", "", "{}"},
      {R"({"backend":"codex","agent_source":"custom","agent_id":"c-9"})", "codex", "custom", "c-9",
       "{}"},
      {R"({"backend":4,"agent_source":["x"]})", "", "builtin", "", "{}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string id = "c" + std::to_string(++n);
    const std::int64_t before = common::now_ms();
    auto made = create_row(id, Json::parse(c.extra));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(stored("agent_backend", id), c.backend);
    EXPECT_EQ(stored("agent_source", id), c.source);
    EXPECT_EQ(stored("agent_id", id), c.agent_id);
    EXPECT_EQ(stored("session_config", id), c.config);
    EXPECT_EQ(stored("session_status", id), "idle");
    EXPECT_EQ(stored("COALESCE(session_id, 'NULL')", id), "NULL");
    EXPECT_EQ(stored("COALESCE(suspended_at, 'NULL')", id), "NULL");
    EXPECT_GE(one<std::int64_t>(fmt::format(
                  "SELECT last_active_at FROM acp_session WHERE conversation_id = '{}'", id)),
              before);
  }
}

TEST_F(AcpSessionSeedTest, CreatingOrSeedingFailuresCarryTheDatabaseText) {
  base::testing::LogCapture logs;
  ASSERT_TRUE(create_row("c1", Json::object()));
  EXPECT_EQ(logs.with_message("Creating acp_session row").size(), 1u);
  EXPECT_EQ(logs.with_message("Creating acp_session row")[0].level, "debug");

  auto again = create_row("c1", Json{{"current_model_id", "m"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            ConversationError::internal("Failed to create acp_session row: Duplicate record: "
                                        "acp_session row for conversation 'c1' already exists"));
  EXPECT_EQ(stored("session_config"), "{}");

  exec(
      "CREATE TRIGGER no_seed BEFORE UPDATE ON acp_session "
      "BEGIN SELECT RAISE(ABORT, 'seed refused'); END");
  auto seeded = create_row("c2", Json{{"current_model_id", "m"}});
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().kind(), ConversationError::Kind::Internal);
  EXPECT_TRUE(seeded.error().reason().starts_with(
      "Failed to seed acp_session runtime state: Database query failed: "))
      << seeded.error().reason();
  EXPECT_NE(seeded.error().reason().find("seed refused"), std::string::npos);
  // The transaction's error rolled the row back with the seed.
  EXPECT_EQ(stored("agent_id", "c2"), "<no row>");
}

}  // namespace
}  // namespace acp_session_seed_test
}  // namespace quroui::conversation
