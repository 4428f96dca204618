// The team runtime's host ports over the services as the serve start-up
// builds them: the error tables, the lookup, the workspace answers, the
// owner check of adoption and its one event, the projection announcement
// and the runtime-mode write.
#include "quroui_app/router/team_conversation_adapters.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quroui_app/router/app_router_fixture.h"

namespace quroui::app::router {
namespace {

using conversation::ConversationError;

class TeamAdaptersTest : public AppRouterTest {
 protected:
  void SetUp() override {
    start(/*local=*/true);
    adapters_ = services_->team_adapters;
    ASSERT_TRUE(adapters_);
    auto system = run(services_->user_repo->get_system_user());
    ASSERT_TRUE(system && *system);
    owner_ = (**system).id;
    auto other = run(services_->user_repo->create_user("someone_else", "hash"));
    ASSERT_TRUE(other) << other.error().message();
    stranger_ = other->id;
  }

  template <class T>
  T run(base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

  void seed(const std::string& id, const std::string& user_id, const std::string& extra) {
    db::models::ConversationRow row{.id = id,
                                    .user_id = user_id,
                                    .name = id,
                                    .type = "acp",
                                    .extra = extra,
                                    .status = "pending"};
    auto created = run(services_->conversation_repo->create(std::move(row)));
    ASSERT_TRUE(created) << created.error().message();
  }

  // Every event of `name` waiting on the subscription.
  static std::vector<base::Json> drain(realtime::EventSubscription& events, std::string_view name) {
    std::vector<base::Json> seen;
    while (auto got = events.try_recv()) {
      if (*got && (*got)->name == name) seen.push_back((*got)->data);
    }
    return seen;
  }

  std::shared_ptr<TeamConversationAdapters> adapters_;
  std::string owner_;
  std::string stranger_;
};

TEST(TeamTurnErrorMapping, BusyIsSkippedWithItsTextAndTheRestFailedWithTheDisplay) {
  struct Case {
    ConversationError error;
    team::AgentTurnExecutionError expected;
  };
  const Case cases[] = {
      {ConversationError::busy("conversation runtime is shutting down"),
       team::AgentTurnExecutionError::skipped("conversation runtime is shutting down")},
      {ConversationError::busy("conversation c1 is being deleted"),
       team::AgentTurnExecutionError::skipped("conversation c1 is being deleted")},
      {ConversationError::not_found("c1"),
       team::AgentTurnExecutionError::failed(ConversationError::not_found("c1").to_string())},
      {ConversationError::bad_request("Agent turn content must not be empty"),
       team::AgentTurnExecutionError::failed("Bad request: Agent turn content must not be empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(map_conversation_turn_error(c.error), c.expected);
  }
  EXPECT_EQ(team::AgentTurnExecutionError::skipped("x").to_string(), "agent turn skipped: x");
  EXPECT_EQ(team::AgentTurnExecutionError::failed("y").to_string(), "agent turn failed: y");
}

TEST(TeamTurnErrorMapping, ConversationFailuresBecomeTeamErrors) {
  struct Case {
    ConversationError error;
    team::TeamError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {ConversationError::not_found("c9"), team::TeamError::Kind::InvalidRequest,
       "conversation not found: c9"},
      {ConversationError::not_found_reason("row is gone"), team::TeamError::Kind::InvalidRequest,
       "row is gone"},
      {ConversationError::forbidden("not yours"), team::TeamError::Kind::Forbidden, "not yours"},
      {ConversationError::workspace_path_unavailable("/w"),
       team::TeamError::Kind::WorkspacePathUnavailable, "/w"},
      {ConversationError::workspace_path_runtime_unavailable("/r"),
       team::TeamError::Kind::WorkspacePathRuntimeUnavailable, "/r"},
      {ConversationError::internal("boom"), team::TeamError::Kind::InvalidRequest,
       ConversationError::internal("boom").to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    auto mapped = team_error_from_conversation(c.error);
    EXPECT_EQ(mapped.kind(), c.kind);
    EXPECT_EQ(mapped.text(), c.text);
  }
}

TEST_F(TeamAdaptersTest, LookupReadsOnlyNonEmptyStringsOfTheExtra) {
  struct Case {
    const char* id;
    const char* extra;
    std::optional<std::string> team_id, slot_id, role;
  };
  const Case cases[] = {
      {"empty", "{}", std::nullopt, std::nullopt, std::nullopt},
      // The schema admits only JSON text; a value that is not an object is
      // the shape nearest to the unreadable extra of an old file.
      {"not_object", R"(["teamId","t1"])", std::nullopt, std::nullopt, std::nullopt},
      {"numeric", R"({"teamId":5,"slot_id":"","role":"lead"})", std::nullopt, std::nullopt, "lead"},
      {"member", R"({"teamId":" t1 ","slot_id":"s1","role":"teammate"})", " t1 ", "s1", "teammate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    seed(c.id, owner_, c.extra);
    auto found = run(adapters_->lookup_team_binding_by_conversation(c.id));
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->conversation_id, c.id);
    EXPECT_EQ((*found)->user_id, owner_);
    EXPECT_EQ((*found)->team_id, c.team_id);
    EXPECT_EQ((*found)->slot_id, c.slot_id);
    EXPECT_EQ((*found)->role, c.role);
  }
  auto missing = run(adapters_->lookup_team_binding_by_conversation("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(TeamAdaptersTest, WorkspaceIsAnsweredTrimmedOrNotAtAll) {
  struct Case {
    const char* id;
    const char* extra;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"spaced", R"({"workspace":"  /w/x  "})", "/w/x"},
      {"blank", R"({"workspace":"   "})", std::nullopt},
      {"number", R"({"workspace":7})", std::nullopt},
      {"not_object", R"("workspace")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    seed(c.id, owner_, c.extra);
    auto workspace = run(adapters_->conversation_workspace(c.id));
    ASSERT_TRUE(workspace) << workspace.error().to_string();
    EXPECT_EQ(*workspace, c.expected);
  }
  auto missing = run(adapters_->conversation_workspace("gone"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(TeamAdaptersTest, CreatedConversationAnswersItsStoredWorkspace) {
  auto created = run(adapters_->create_team_conversation(
      {.user_id = owner_,
       .name = "lead",
       .model = std::nullopt,
       .extra = base::Json{{"teamId", "t1"}, {"backend", "claude"}},
       .agent_type = common::AgentType::Acp}));
  ASSERT_TRUE(created) << created.error().to_string();
  auto stored = run(adapters_->conversation_workspace(created->first));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, created->second);

  auto refused = run(adapters_->create_team_conversation(
      {.user_id = owner_,
       .name = "bad",
       .model = std::nullopt,
       .extra = base::Json{{"workspace", (dir_.path() / "missing" / "dir").string()}},
       .agent_type = common::AgentType::Acp}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), team::TeamError::Kind::WorkspacePathUnavailable);
}

TEST_F(TeamAdaptersTest, AdoptionChecksTheOwnerAndAnnouncesOnlyWhatItMerged) {
  seed("mine", owner_, R"({"keep":1})");
  seed("theirs", stranger_, R"({"keep":1})");
  auto events = services_->event_bus->subscribe();

  for (const char* id : {"theirs", "absent"}) {
    SCOPED_TRACE(id);
    auto refused = run(adapters_->adopt_team_conversation(
        {.conversation_id = id, .extra = base::Json{{"teamId", "t1"}}, .user_id = owner_}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), team::TeamError::Kind::InvalidRequest);
    EXPECT_EQ(refused.error().text(), std::string("conversation not found: ") + id);
  }
  auto theirs = run(services_->conversation_repo->get("theirs"));
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ((*theirs)->extra, R"({"keep":1})");
  EXPECT_TRUE(drain(events, "conversation.listChanged").empty());

  auto adopted = run(adapters_->adopt_team_conversation(
      {.conversation_id = "mine", .extra = base::Json{{"teamId", "t1"}}, .user_id = owner_}));
  ASSERT_TRUE(adopted) << adopted.error().to_string();
  auto announced = drain(events, "conversation.listChanged");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], (base::Json{{"action", "updated"}, {"conversation_id", "mine"}}));
  auto binding = run(adapters_->lookup_team_binding_by_conversation("mine"));
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->team_id, "t1");

  auto patched = run(adapters_->patch_runtime_config("mine", base::Json{{"session_mode", "yolo"}}));
  ASSERT_TRUE(patched) << patched.error().to_string();
  EXPECT_TRUE(drain(events, "conversation.listChanged").empty());
}

TEST_F(TeamAdaptersTest, RuntimeModeIsWrittenAlone) {
  seed("c1", owner_, "{}");
  auto acp = std::make_shared<db::SqliteAcpSessionRepository>(services_->database);
  auto row = run(acp->create({.conversation_id = "c1",
                              .agent_backend = "claude",
                              .agent_source = "builtin",
                              .agent_id = "a"}));
  ASSERT_TRUE(row) << row.error().message();
  db::PersistedSessionStateUpdate seeded;
  seeded.current_mode_id = std::string("default");
  seeded.current_model_id = std::string("m1");
  ASSERT_TRUE(run(acp->save_runtime_state("c1", std::move(seeded))));

  auto saved = run(adapters_->save_acp_runtime_mode("c1", "plan"));
  ASSERT_TRUE(saved) << saved.error().to_string();
  auto state = run(acp->load_runtime_state("c1"));
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->current_mode_id, "plan");
  EXPECT_EQ((*state)->current_model_id, "m1");
}

TEST_F(TeamAdaptersTest, ProjectedRowIsStoredThenAnnouncedAsAStreamedMessage) {
  seed("c1", owner_, "{}");
  auto events = services_->event_bus->subscribe();
  struct Case {
    const char* name;
    db::models::MessageRow row;
    base::Json expected;
  };
  const std::string first_id = adapters_->mint_message_id();
  const Case cases[] = {
      {"json content, no msg_id",
       {.id = first_id, .conversation_id = "c1", .type = "text", .content = R"({"content":"hi"})"},
       base::Json{{"conversation_id", "c1"},
                  {"data", {{"content", "hi"}}},
                  {"hidden", false},
                  {"msg_id", first_id},
                  {"position", nullptr},
                  {"replace", true},
                  {"status", nullptr},
                  {"type", "text"}}},
      {"plain text content",
       {.id = "r2",
        .conversation_id = "c1",
        .msg_id = "k2",
        .type = "text",
        .content = "plain",
        .position = "left",
        .status = "finish",
        .hidden = true},
       base::Json{{"conversation_id", "c1"},
                  {"data", "plain"},
                  {"hidden", true},
                  {"msg_id", "k2"},
                  {"position", "left"},
                  {"replace", true},
                  {"status", "finish"},
                  {"type", "text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(adapters_->insert_projected_message(c.row)));
    auto announced = drain(events, "message.stream");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], c.expected);
  }
  auto found = run(adapters_->find_projected_message("c1", "k2", "text"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "r2");
  auto other_type = run(adapters_->find_projected_message("c1", "k2", "tips"));
  ASSERT_TRUE(other_type);
  EXPECT_FALSE(*other_type);

  // A failed store (the row's id is taken) announces nothing.
  auto duplicate = run(adapters_->insert_projected_message(cases[1].row));
  EXPECT_FALSE(duplicate);
  EXPECT_TRUE(drain(events, "message.stream").empty());
}

// A conversation whose agent options cannot be built: its turns end at once
// (failed) without starting any agent process.
constexpr const char* kUnbuildableExtra = R"({"workspace":"/nonexistent/quroui-team-adapters"})";

struct StartRecord {
  std::mutex mu;
  std::vector<team::AgentTurnStarted> seen;
};

std::shared_ptr<const team::AgentTurnStartedCallback> recording_start(
    std::shared_ptr<StartRecord> record, team::TurnStartAnswer answer) {
  return std::make_shared<const team::AgentTurnStartedCallback>(
      [record, answer](team::AgentTurnStarted started) -> base::Task<team::TurnStartAnswer> {
        std::lock_guard lock(record->mu);
        record->seen.push_back(std::move(started));
        co_return answer;
      });
}

TEST_F(TeamAdaptersTest, ATurnWaitsForAnotherTurnsReleaseThenRunsUnderANewId) {
  seed("c1", owner_, kUnbuildableExtra);
  auto held = conversation::ConversationRuntimeStateService::try_claim_turn(
      services_->runtime_state, "c1", "turn_held");
  ASSERT_TRUE(held);
  auto record = std::make_shared<StartRecord>();
  auto answer = boost::asio::co_spawn(
      io_,
      adapters_->run_agent_turn(
          {.team_id = "t1",
           .slot_id = "s1",
           .conversation_id = "c1",
           .user_id = owner_,
           .content = "go",
           .team_run_id = "run1",
           .on_turn_started = recording_start(record, team::TurnStartAnswer::GoOn),
           .role = team::TeammateRole::Lead}),
      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] {
    return !logs_
                .with_message(
                    "team conversation turn waiting for active conversation turn to release")
                .empty();
  }));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(record->mu);
    EXPECT_TRUE(record->seen.empty());
  }
  held->release();

  auto outcome = answer.get();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_NE(outcome->turn_id, "turn_held");
  EXPECT_TRUE(outcome->turn_id.starts_with("turn_"));
  EXPECT_EQ(outcome->status, team::AgentTurnStatus::Failed);
  EXPECT_FALSE(outcome->stopped_before_start);
  EXPECT_FALSE(services_->runtime_state->is_claimed("c1"));
  EXPECT_EQ(
      logs_.with_message("team conversation turn retrying after active conversation turn released")
          .size(),
      1u);
  std::lock_guard lock(record->mu);
  ASSERT_EQ(record->seen.size(), 1u);
  EXPECT_EQ(record->seen[0].team_run_id, "run1");
  EXPECT_EQ(record->seen[0].slot_id, "s1");
  EXPECT_EQ(record->seen[0].conversation_id, "c1");
  EXPECT_EQ(record->seen[0].turn_id, outcome->turn_id);
  EXPECT_EQ(record->seen[0].role, team::TeammateRole::Lead);
}

TEST_F(TeamAdaptersTest, TheStartHookDecidesWhetherTheTurnGoesOn) {
  struct Case {
    const char* name;
    std::optional<std::string> team_run_id;
    team::TurnStartAnswer answer;
    std::size_t hook_calls;
    bool stopped;
    team::AgentTurnStatus status;
  };
  const Case cases[] = {
      {"no run id: no hook", std::nullopt, team::TurnStartAnswer::Stop, 0, false,
       team::AgentTurnStatus::Failed},
      {"go on", "run1", team::TurnStartAnswer::GoOn, 1, false, team::AgentTurnStatus::Failed},
      {"stop before the agent", "run1", team::TurnStartAnswer::Stop, 1, true,
       team::AgentTurnStatus::Completed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(n++);
    seed(id, owner_, kUnbuildableExtra);
    auto record = std::make_shared<StartRecord>();
    auto outcome =
        run(adapters_->run_agent_turn({.slot_id = "s1",
                                       .conversation_id = id,
                                       .user_id = owner_,
                                       .content = "go",
                                       .team_run_id = c.team_run_id,
                                       .on_turn_started = recording_start(record, c.answer)}));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(record->seen.size(), c.hook_calls);
    EXPECT_EQ(outcome->stopped_before_start, c.stopped);
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_FALSE(services_->runtime_state->is_claimed(id));
    // A stopped turn never built its options, so no failure tip was stored.
    auto messages = run(services_->conversation_repo->get_messages(id, 1, 50, false));
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->items.empty(), c.stopped);
  }
}

TEST_F(TeamAdaptersTest, RefusedTurnsAndStaleCancelsAnswerAtOnce) {
  seed("c1", owner_, kUnbuildableExtra);
  seed("theirs", stranger_, kUnbuildableExtra);
  auto blank = run(
      adapters_->run_agent_turn({.conversation_id = "c1", .user_id = owner_, .content = " \n "}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), team::AgentTurnExecutionError::failed(
                               "Bad request: Agent turn content must not be empty"));
  auto foreign = run(
      adapters_->run_agent_turn({.conversation_id = "theirs", .user_id = owner_, .content = "go"}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), team::AgentTurnExecutionError::Kind::Failed);

  auto stale = run(adapters_->cancel_agent_turn(owner_, "c1", "turn_00000000"));
  EXPECT_TRUE(stale) << stale.error().to_string();
  auto not_owned = run(adapters_->cancel_agent_turn(owner_, "theirs", "turn_00000000"));
  ASSERT_FALSE(not_owned);
  EXPECT_EQ(not_owned.error().kind(), team::AgentTurnExecutionError::Kind::Failed);
}

}  // namespace
}  // namespace quroui::app::router
