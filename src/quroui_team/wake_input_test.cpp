#include "quroui_team/wake_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_team/roster_test_fixture.h"

namespace quroui::team {
namespace {

// The catalogue as the team service would hold it: only list_all is read.
class WakeInputCatalogue final : public db::IAgentMetadataRepository {
 public:
  explicit WakeInputCatalogue(std::vector<Row> rows) : rows_(std::move(rows)) {}
  Result<std::vector<Row>> list_all() override { co_return rows_; }
  Result<std::optional<Row>> get(std::string) override { co_return std::nullopt; }
  Result<std::optional<Row>> find_by_source_and_name(std::string, std::string) override {
    co_return std::nullopt;
  }
  Result<std::optional<Row>> find_builtin_by_backend(std::string) override {
    co_return std::nullopt;
  }
  Result<Row> upsert(db::AgentMetadataRowInput) override { co_return Row{}; }
  Result<std::optional<Row>> apply_handshake(std::string, db::AgentHandshakeUpdate) override {
    co_return std::nullopt;
  }
  Result<bool> set_enabled(std::string, bool) override { co_return false; }
  Result<bool> remove(std::string) override { co_return false; }

 private:
  std::vector<Row> rows_;
};

db::models::AgentMetadataRow catalogue_row(std::string name, std::optional<std::string> backend,
                                           bool enabled, std::optional<std::string> policy,
                                           std::optional<std::string> capabilities) {
  db::models::AgentMetadataRow row{};
  row.name = std::move(name);
  row.backend = std::move(backend);
  row.agent_type = "acp";
  row.enabled = enabled;
  row.behavior_policy = std::move(policy);
  row.agent_capabilities = std::move(capabilities);
  return row;
}

TEST(AvailableAgentTypes, CatalogueRowsThatSupportTeamsThenTheMissingBuiltins) {
  const std::vector<AvailableAgentType> builtins = {
      {"claude", "Claude"}, {"codex", "Codex"}, {"gemini", "Gemini"}, {"codebuddy", "Codebuddy"}};
  EXPECT_EQ(db::testing::run_task(available_agent_types({})), builtins);

  auto catalogue = std::make_shared<WakeInputCatalogue>(std::vector{
      catalogue_row("Disabled", "mine", false, R"({"supports_team":true})", std::nullopt),
      catalogue_row("Policy", "custom", true, R"({"supports_team":true})", std::nullopt),
      catalogue_row("Claude Pro", "claude", true, R"({"supports_team":false})", std::nullopt),
      catalogue_row("Plain", "plain", true, "not json", std::nullopt),
      catalogue_row("Typed", std::nullopt, true, std::nullopt, std::nullopt),
  });
  std::shared_ptr<db::IAgentMetadataRepository> held = catalogue;
  EXPECT_EQ(db::testing::run_task(available_agent_types(held)),
            (std::vector<AvailableAgentType>{{"custom", "Policy"},
                                             {"claude", "Claude Pro"},
                                             {"codex", "Codex"},
                                             {"gemini", "Gemini"},
                                             {"codebuddy", "Codebuddy"}}));
}

class WakeInputTest : public testing::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    roster_ = std::shared_ptr<TeammateManager>(make_manager(trio()).release());
    runs_ = std::make_shared<TeamRunManager>("t1", TeamEventEmitter("t1", bus_));
  }

  WakeInputSources sources() { return {roster_, runs_, "T", {}}; }

  // Opens a run with a committed user wake for `slot_id`.
  void commit_user_wake(const std::string& slot_id, TeamRunTargetRole role,
                        std::optional<std::string> trigger) {
    auto wake = run(runs_->acquire_user_message_wake(slot_id, role));
    ASSERT_TRUE(wake) << wake.error().to_string();
    ASSERT_TRUE(run(runs_->commit_operation_lease(wake->lease.lease_id, std::move(trigger))));
  }

  std::string write_row(const std::string& to, const std::string& from, const std::string& text) {
    auto written =
        run(mailbox_->write("t1", to, from, text, MailboxMessageType::Message, std::nullopt));
    EXPECT_TRUE(written);
    return written ? written->id : std::string();
  }

  base::testing::LogCapture logs_;
  std::shared_ptr<TeammateManager> roster_;
  std::shared_ptr<TeamRunManager> runs_;
};

TEST_F(WakeInputTest, UnreadRowsWithoutARunWakeAreSkippedAndStayUnread) {
  write_row("s2", "user", "hello");
  auto input = run(compute_wake_input(sources(), "s2"));
  ASSERT_TRUE(input) << input.error().to_string();
  EXPECT_FALSE(*input);
  auto warned = logs_.with_message(
      "team wake input skipped because unread mailbox is not owned by a TeamRun wake");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(logs_.all_text().find("unowned_mailbox_backlog"), std::string::npos);
  auto unread = run(mailbox_->peek_unread("t1", "s2"));
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->size(), 1u);
}

TEST_F(WakeInputTest, TheFirstInputCarriesThePromptAndTheSecondThePayloadAlone) {
  commit_user_wake("s1", TeamRunTargetRole::Lead, std::nullopt);
  const std::string id = write_row("s1", "user", "plan it");
  write_row("s1", "s1", "note to self");

  auto first = run(compute_wake_input(sources(), "s1"));
  ASSERT_TRUE(first && *first);
  const std::string payload =
      "## New Messages\n\n- From `user` [message]: plan it\n\n## Current Task Board\n\nNo tasks "
      "on the board.\n\nYou are **Alice** (role: lead). Proceed with your work.\n";
  EXPECT_TRUE((*first)->content.starts_with("Team: \"T\"\n\n# You are the Team Leader"));
  EXPECT_TRUE((*first)->content.ends_with("\n\n" + payload));
  EXPECT_NE((*first)->content.find("- `codebuddy` — Codebuddy"), std::string::npos);
  ASSERT_EQ((*first)->messages.size(), 1u);
  EXPECT_EQ((*first)->messages[0].id, id);
  EXPECT_TRUE((*first)->has_unread);
  EXPECT_TRUE((*first)->team_run_id);
  EXPECT_EQ((*first)->wake_source, TeamWakeSource::UserMessage);
  EXPECT_EQ((*first)->conversation_id, "c-s1");
  EXPECT_EQ((*first)->role, TeammateRole::Lead);

  auto second = run(compute_wake_input(sources(), "s1"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->content, payload);
}

TEST_F(WakeInputTest, AnInputThatRunsNothingLeavesThePromptOwed) {
  commit_user_wake("s2", TeamRunTargetRole::Teammate, std::nullopt);
  auto empty = run(compute_wake_input(sources(), "s2"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_FALSE((*empty)->has_unread);
  EXPECT_TRUE((*empty)->messages.empty());

  write_row("s2", "s1", "do the thing");
  auto next = run(compute_wake_input(sources(), "s2"));
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE((*next)->content.starts_with(
      "You are **Bob**, a Teammate Agent in team \"T\". Your slot ID is `s2`."));
  EXPECT_TRUE((*next)->has_unread);
}

// A user's message into a running run is an intervention: that very row
// (or, without an id, only rows from the user) is consumed, older rows wait.
TEST_F(WakeInputTest, AnInterventionTakesOnlyItsOwnRow) {
  commit_user_wake("s1", TeamRunTargetRole::Lead, std::nullopt);
  write_row("s2", "s1", "older lead note");
  const std::string mine = write_row("s2", "user", "stop and look");
  commit_user_wake("s2", TeamRunTargetRole::Teammate, mine);

  auto input = run(compute_wake_input(sources(), "s2"));
  ASSERT_TRUE(input && *input);
  EXPECT_EQ((*input)->wake_source, TeamWakeSource::UserIntervention);
  EXPECT_EQ((*input)->trigger_message_id, mine);
  ASSERT_EQ((*input)->messages.size(), 1u);
  EXPECT_EQ((*input)->messages[0].id, mine);
  EXPECT_NE((*input)->content.find("`s2`.\n"), std::string::npos);
  EXPECT_NE((*input)->content.find(
                "\n\n## Turn Context\n\nThis turn was triggered by a user intervention. "
                "Prioritize the user's message in this turn. Do not infer exact queue or backlog "
                "state from this notice.\n\n## New Messages\n\n- From `user` [message]: stop and "
                "look\n\n"),
            std::string::npos);
}

TEST_F(WakeInputTest, AnUnknownSlotIsItsError) {
  auto input = run(compute_wake_input(sources(), "nobody"));
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().kind(), TeamError::Kind::AgentNotFound);
}

}  // namespace
}  // namespace quroui::team
