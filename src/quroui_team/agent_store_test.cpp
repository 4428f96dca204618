#include "quroui_team/agent_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "base/blocking.h"
#include "quroui_team/provisioning_port_test_fixture.h"
#include "quroui_team/team_db_test_fixture.h"
#include "support/child_process.h"

namespace quroui::team {
namespace {

// Conversations in memory; creating one takes `create_delay`, so a change
// running beside it gets to read the team row meanwhile.
class SlowProvisioningPort final : public testing::NoopProvisioningPort {
 public:
  base::Task<TeamResult<std::pair<std::string, std::string>>> create_team_conversation(
      TeamConversationCreateRequest request) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, create_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const std::string id = "new-" + std::to_string(++created);
    extras[id] = request.extra;
    co_return std::pair{id, std::string("/unused")};
  }
  base::Task<TeamResult<std::optional<std::string>>> conversation_workspace(
      std::string conversation_id) override {
    const auto it = workspaces.find(conversation_id);
    co_return it == workspaces.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  base::Task<TeamResult<void>> delete_team_conversation(std::string,
                                                        std::string conversation_id) override {
    deleted.push_back(conversation_id);
    co_return TeamResult<void>{};
  }

  std::chrono::milliseconds create_delay{0};
  int created = 0;
  std::map<std::string, base::Json> extras;
  std::map<std::string, std::string> workspaces;
  std::vector<std::string> deleted;
};

class TeamAgentStoreTest : public testing::TeamDbTest {
 protected:
  void SetUp() override {
    TeamDbTest::SetUp();
    workspace_ = (dir_ / "team-ws").string();
    std::filesystem::create_directories(workspace_);
    port_->workspaces["c1"] = workspace_;
  }

  // Team t1 of u1: Ann leads (s1, c1), Bob (s2, c2); stored workspace `ws`.
  void store_team(const std::string& ws) {
    ASSERT_TRUE(run(repo_->create_team(db::models::TeamRow{
        .id = "t1",
        .user_id = "u1",
        .name = "Crew",
        .workspace = ws,
        .workspace_mode = "shared",
        .agents = R"([{"slot_id":"s1","name":"Ann","role":"lead","conversation_id":"c1",)"
                  R"("backend":"claude","model":"m"},{"slot_id":"s2","name":"Bob",)"
                  R"("role":"teammate","conversation_id":"c2","backend":"claude","model":"m"}])",
        .lead_agent_id = "s1",
        .session_mode = std::nullopt,
        .agents_version = "1.0.1",
        .created_at = 1,
        .updated_at = 1})));
  }

  // "slot:role" of the stored list, in order.
  std::vector<std::string> stored_slots() {
    auto team = run(load_owned_team(repo_, "u1", "t1"));
    EXPECT_TRUE(team.has_value());
    std::vector<std::string> out;
    if (!team) return out;
    for (const auto& a : team->agents) out.push_back(a.name + ":" + std::string(to_string(a.role)));
    return out;
  }

  // The sqlite3 tool writing to the database as an outsider would.
  void write_sql(const std::string& sql) {
    auto result = testkit::run_process({"sqlite3", (dir_ / db::kDatabaseFileName).string(), sql});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  static api_types::AddAgentRequest request(std::string name, std::string role) {
    return {.name = std::move(name),
            .role = std::move(role),
            .backend = "gemini",
            .model = "m2",
            .custom_agent_id = std::nullopt};
  }

  std::string workspace_;
  std::shared_ptr<SlowProvisioningPort> port_ = std::make_shared<SlowProvisioningPort>();
  // Built per call over the one lock map, as the service builds it.
  TeamAgentStore store() { return TeamAgentStore(repo_, port_, locks_); }
  std::shared_ptr<TeamAgentWriteLocks> locks_ = std::make_shared<TeamAgentWriteLocks>();
};

TEST_F(TeamAgentStoreTest, AnAddAndARemovalOfOneTeamLoseNothing) {
  store_team(workspace_);
  port_->create_delay = std::chrono::milliseconds(200);
  boost::asio::io_context io;
  // Each call runs on a store of its own that outlives it.
  auto adder = store();
  auto remover = store();
  auto added = boost::asio::co_spawn(io, adder.add_agent("u1", "t1", request("Cat", "teammate")),
                                     boost::asio::use_future);
  auto removed =
      boost::asio::co_spawn(io, remover.remove_agent("u1", "t1", "s2"), boost::asio::use_future);
  io.run();
  base::wait_for_blocking_jobs(std::chrono::seconds(30));
  ASSERT_TRUE(added.get().has_value());
  ASSERT_TRUE(removed.get().has_value());
  EXPECT_EQ(stored_slots(), (std::vector<std::string>{"Ann:lead", "Cat:teammate"}));
}

TEST_F(TeamAgentStoreTest, AddedSlotsTakeTheirRoleAndTheTeamWorkspace) {
  // No stored workspace: the lead's conversation's is backfilled.
  store_team("");
  auto lead = run(store().add_agent("u1", "t1", request("Dee", "leader")));
  ASSERT_TRUE(lead.has_value()) << lead.error().to_string();
  EXPECT_EQ(lead->role, TeammateRole::Lead);
  auto mate = run(store().add_agent("u1", "t1", request("Eve", "Lead")));
  ASSERT_TRUE(mate.has_value());
  EXPECT_EQ(mate->role, TeammateRole::Teammate) << "role texts compare exactly";
  EXPECT_EQ(stored_slots(),
            (std::vector<std::string>{"Ann:lead", "Bob:teammate", "Dee:lead", "Eve:teammate"}));
  EXPECT_EQ(sql_value("SELECT workspace || '|' || lead_agent_id FROM teams"), workspace_ + "|s1");
  EXPECT_EQ(port_->extras.at(mate->conversation_id)["workspace"], workspace_);
  EXPECT_EQ(port_->extras.at(mate->conversation_id)["session_mode"], "yolo");
}

TEST_F(TeamAgentStoreTest, ARefusedBackendStoresNoSlot) {
  store_team(workspace_);
  auto req = request("Zed", "teammate");
  req.backend = "zzz";
  auto added = run(store().add_agent("u1", "t1", req));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(), "unsupported backend: zzz");
  EXPECT_EQ(stored_slots(), (std::vector<std::string>{"Ann:lead", "Bob:teammate"}));
}

TEST_F(TeamAgentStoreTest, RemovalStoresTheShortenedListBeforeDeletingTheConversation) {
  store_team(workspace_);
  write_sql(
      "CREATE TRIGGER frozen BEFORE UPDATE ON teams BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
  auto failed = run(store().remove_agent("u1", "t1", "s2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TeamError::Kind::Database);
  EXPECT_TRUE(port_->deleted.empty()) << "a slot still stored keeps its conversation";
  EXPECT_EQ(stored_slots(), (std::vector<std::string>{"Ann:lead", "Bob:teammate"}));

  write_sql("DROP TRIGGER frozen;");
  auto removed = run(store().remove_agent("u1", "t1", "s1"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->conversation_id, "c1");
  EXPECT_EQ(port_->deleted, std::vector<std::string>{"c1"});
  EXPECT_EQ(stored_slots(), std::vector<std::string>{"Bob:teammate"});
  EXPECT_EQ(sql_value("SELECT lead_agent_id FROM teams"), "s1") << "the lead id is left as it was";
  ASSERT_TRUE(run(store().remove_agent("u1", "t1", "s2")));
  EXPECT_EQ(sql_value("SELECT agents FROM teams"), "[]");
}

TEST_F(TeamAgentStoreTest, RenameChecksTheNormalFormAgainstTheOtherSlots) {
  store_team(workspace_);
  struct Case {
    std::string slot, name;
    std::optional<TeamError::Kind> error;
    std::string text;
  };
  using K = TeamError::Kind;
  const std::vector<Case> cases = {
      {"s2", "\u0007", K::InvalidRequest, "rename_agent.name is empty after normalization"},
      {"s2", " \u3000", K::InvalidRequest, "rename_agent.name is empty after normalization"},
      {"s2", " ANN ", K::AgentNameTaken, " ANN "},
      {"s9", "Ann", K::AgentNameTaken, "Ann"},  // the name check comes first
      {"s9", "Zoe", K::AgentNotFound, "s9"},
      {"s2", "bob", std::nullopt, ""},  // its own name never counts
      {"s2", " Bo\u0007b ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto renamed = run(store().rename_agent("u1", "t1", c.slot, c.name));
    if (!c.error) {
      EXPECT_TRUE(renamed.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(renamed.has_value()) << c.name;
    EXPECT_EQ(renamed.error().kind(), *c.error) << c.name;
    EXPECT_EQ(renamed.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(stored_slots(), (std::vector<std::string>{"Ann:lead", " Bo\u0007b :teammate"}))
      << "stored exactly as given";
}

TEST_F(TeamAgentStoreTest, OwnershipAndUnknownSlots) {
  store_team(workspace_);
  struct Case {
    std::string user, team, slot;
    TeamError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"u2", "t1", "s2", TeamError::Kind::Forbidden, "team t1 is not owned by current user"},
      {"u1", "nope", "s2", TeamError::Kind::TeamNotFound, "nope"},
      {"u1", "t1", "s9", TeamError::Kind::AgentNotFound, "s9"},
  };
  for (const auto& c : cases) {
    auto removed = run(store().remove_agent(c.user, c.team, c.slot));
    ASSERT_FALSE(removed.has_value()) << c.text;
    EXPECT_EQ(removed.error().kind(), c.kind) << c.text;
    EXPECT_EQ(removed.error().text(), c.text);
    auto added = run(store().add_agent(c.user, c.team, request("X", "teammate")));
    if (c.kind != TeamError::Kind::AgentNotFound) {
      ASSERT_FALSE(added.has_value()) << c.text;
      EXPECT_EQ(added.error().kind(), c.kind) << c.text;
    }
  }
  EXPECT_TRUE(port_->deleted.empty());
}

}  // namespace
}  // namespace quroui::team
