// Accepting a user message and the team door, in process: a real database,
// the real worker task manager with an engine agent that answers every
// prompt over a real event channel, the runtime state and a recording bus;
// and the send route in front of it all.
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_auth/middleware.h"
#include "quroui_common/message_clock.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/message_persistence.h"
#include "quroui_conversation/routes.h"
#include "quroui_conversation/runtime_test_support.h"

namespace quroui::conversation {
namespace {
namespace service_send_test {

using ai_agent::AgentError;
using ai_agent::AgentInstance;
using ai_agent::AgentSendError;
using ai_agent::SendMessageData;
using base::Json;

bool is_short_id(const std::string& id) {
  return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
bool is_turn_id(const std::string& id) {
  return id.starts_with("turn_") && is_short_id(id.substr(5));
}

// An engine agent that answers every prompt with "Hello" and a finish, or,
// when told to fail, with an error event and a failed send.
class ReplyingAgent final : public ai_agent::testing::FakeEngineAgent {
 public:
  using FakeEngineAgent::FakeEngineAgent;

  base::Task<std::expected<void, AgentSendError>> send_message(SendMessageData data) override {
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(data);
    }
    runtime_.set_status(common::ConversationStatus::Running);
    co_await runtime_.send(ai_agent::events::AgentStreamEvent::content("Hello"));
    if (!fail) {
      runtime_.emit_finish(std::nullopt);
      co_return std::expected<void, AgentSendError>{};
    }
    api_types::AgentStreamErrorData error;
    error.message = "Agent process exited";
    runtime_.emit_error_data(error);
    co_return std::unexpected(AgentSendError{.stream_error = error});
  }

  std::vector<SendMessageData> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::vector<SendMessageData> prompts_;
};

// Refuses every message insert with a database failure.
class FailingInsertRepository final
    : public runtime_test_support::ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;
  Result<void> insert_message(MessageRow) override {
    co_return std::unexpected(db::DbError::Init("disk unavailable"));
  }
};

class SendTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    tasks_ = std::make_shared<ai_agent::WorkerTaskManagerImpl>(
        [this](ai_agent::BuildTaskOptions options)
            -> base::Task<std::expected<AgentInstance, AgentError>> {
          std::lock_guard lock(mu_);
          built_for_.push_back(options.conversation.id);
          auto agent = std::make_shared<ReplyingAgent>(
              options.conversation.id, common::ConversationStatus::Pending,
              std::vector<common::Confirmation>{}, agent_workspace_);
          agent->fail = fail_next_agent_;
          agents_.push_back(agent);
          co_return AgentInstance(std::shared_ptr<ai_agent::IEngineAgent>(agent));
        });
  }

  ConversationService send_service(std::shared_ptr<db::IConversationRepository> repo = nullptr) {
    ConversationService service(dir() / "workspaces", bus_, nullptr, tasks_,
                                repo ? std::move(repo) : sqlite_repo(),
                                std::make_shared<db::SqliteAgentMetadataRepository>(db()),
                                std::make_shared<db::SqliteAcpSessionRepository>(db()));
    service.with_runtime_state(runtime_);
    return service;
  }

  void seed(const std::string& id, const std::string& extra = "{}", const std::string& type = "acp",
            const std::string& user_id = "u1") {
    exec(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
        "updated_at) VALUES (?, ?, 'Chat', ?, ?, 'pending', 1, 1)",
        id, user_id, type, extra);
  }

  ConversationResult<api_types::SendMessageResponse> send(const std::string& conversation_id,
                                                          api_types::SendMessageRequest request,
                                                          const std::string& user_id = "u1") {
    return run(send_service().send_message(user_id, conversation_id, std::move(request), tasks_));
  }

  std::vector<db::models::MessageRow> rows(const std::string& conversation_id) {
    auto page = run(sqlite_repo()->get_messages(conversation_id, 1, 200, false));
    EXPECT_TRUE(page);
    return page ? page->items : std::vector<db::models::MessageRow>{};
  }
  std::vector<db::models::MessageRow> rows_of(const std::string& conversation_id,
                                              const std::string& type) {
    std::vector<db::models::MessageRow> out;
    for (auto& row : rows(conversation_id)) {
      if (row.type == type) out.push_back(row);
    }
    return out;
  }
  // The user's messages: the rows on the right.
  std::vector<db::models::MessageRow> user_rows(const std::string& conversation_id) {
    std::vector<db::models::MessageRow> out;
    for (auto& row : rows(conversation_id)) {
      if (row.position == "right") out.push_back(row);
    }
    return out;
  }
  // The events of that name published since the first `skip` events.
  std::vector<Json> events_named(const std::string& name, std::size_t skip = 0) const {
    std::vector<Json> out;
    const auto events = bus_->events();
    for (std::size_t i = skip; i < events.size(); ++i) {
      if (events[i].name == name) out.push_back(events[i].data);
    }
    return out;
  }
  // The completions a turn published after giving its claim back: the
  // ones that carry a runtime summary.
  std::vector<Json> turn_completions(const std::string& turn_id) const {
    std::vector<Json> out;
    for (auto& c : events_named("turn.completed")) {
      if (!c["runtime"].is_null() && c["turn_id"] == turn_id) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> built_for() {
    std::lock_guard lock(mu_);
    return built_for_;
  }
  // Conversations of u1 that refuse a send each for its own reason, and
  // "own", which takes one: "theirs" (u2's), "team" (team-owned), "old" (a
  // retired agent type) and "busy" (a turn "turn_held" is claimed).
  void seed_refusing_conversations() {
    seed("own");
    seed("theirs", "{}", "acp", "u2");
    seed("team", R"({"teamId":" t1 "})");
    seed("old", "{}", "gemini");
    seed("busy");
    auto held = ConversationRuntimeStateService::try_claim_turn(runtime_, "busy", "turn_held");
    ASSERT_TRUE(held);
    held_.emplace(std::move(*held));
  }

  std::shared_ptr<ReplyingAgent> last_agent() {
    std::lock_guard lock(mu_);
    return agents_.empty() ? nullptr : agents_.back();
  }

  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> tasks_;
  std::optional<TurnClaim> held_;
  bool fail_next_agent_ = false;
  // Where the agents work; stored in the conversation by its first turn and
  // checked by the next.
  std::string agent_workspace_ = "/workspace";
  std::mutex mu_;
  std::vector<std::string> built_for_;
  std::vector<std::shared_ptr<ReplyingAgent>> agents_;
};

// --- send_message ---------------------------------------------------------------------------

TEST_F(SendTest, AnAcceptedMessageIsStoredAnnouncedAndItsTurnRuns) {
  struct Case {
    const char* content;
    bool hidden;
  };
  int n = 0;
  for (const Case c : {Case{"  hi  ", false}, Case{"secret\n", true}}) {
    SCOPED_TRACE(c.content);
    // A conversation each: a turn stores its agent's workspace in the
    // conversation, which the next one would then check.
    const std::string id = "c" + std::to_string(++n);
    seed(id);
    const std::size_t events_before = bus_->events().size();
    logs_.clear();
    auto sent = send(
        id,
        {.content = c.content, .files = {"a.txt"}, .inject_skills = {"s1"}, .hidden = c.hidden});
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_TRUE(is_short_id(sent->msg_id)) << sent->msg_id;
    EXPECT_TRUE(is_turn_id(sent->turn_id)) << sent->turn_id;
    // The answer was taken with the turn claimed but its agent not yet
    // built.
    EXPECT_EQ(sent->runtime.state, api_types::ConversationRuntimeStateKind::Starting);
    EXPECT_EQ(sent->runtime.turn_id, sent->turn_id);
    EXPECT_FALSE(sent->runtime.can_send_message);

    // The stored message: content exactly as sent, inside an object.
    std::vector<db::models::MessageRow> mine;
    for (auto& row : user_rows(id)) {
      if (row.id == sent->msg_id) mine.push_back(row);
    }
    ASSERT_EQ(mine.size(), 1u);
    const auto& row = mine[0];
    EXPECT_EQ(row.msg_id, sent->msg_id);
    EXPECT_EQ(row.type, "text");
    EXPECT_EQ(row.content, Json({{"content", c.content}}).dump());
    EXPECT_EQ(row.status, "finish");
    EXPECT_EQ(row.hidden, c.hidden);

    auto created = events_named("message.userCreated", events_before);
    ASSERT_EQ(created.size(), 1u);
    // Announced before anything of its turn.
    const auto events = bus_->events();
    std::size_t announced = events.size();
    std::size_t first_of_turn = events.size();
    for (std::size_t i = events_before; i < events.size(); ++i) {
      if (events[i].name == "message.userCreated" && announced == events.size()) announced = i;
      if (events[i].data.is_object() && events[i].data.value("turn_id", "") == sent->turn_id &&
          first_of_turn == events.size()) {
        first_of_turn = i;
      }
    }
    EXPECT_LT(announced, first_of_turn);
    EXPECT_EQ(created[0], Json({{"content", c.content},
                                {"conversation_id", id},
                                {"created_at", row.created_at},
                                {"hidden", c.hidden},
                                {"msg_id", sent->msg_id},
                                {"position", "right"},
                                {"status", "finish"}}));

    // The turn ran: the agent got the message as sent and its reply was
    // stored, then the turn completed and gave its claim back.
    auto agent = last_agent();
    ASSERT_TRUE(agent);
    const auto prompts = agent->prompts();
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back().content, c.content);
    EXPECT_EQ(prompts.back().turn_id, sent->turn_id);
    EXPECT_EQ(prompts.back().files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(prompts.back().inject_skills, std::vector<std::string>{"s1"});
    bool replied = false;
    for (auto& text : rows_of(id, "text")) {
      replied |=
          text.msg_id == prompts.back().msg_id && Json::parse(text.content)["content"] == "Hello";
    }
    EXPECT_TRUE(replied);
    EXPECT_EQ(turn_completions(sent->turn_id).size(), 1u);
    EXPECT_FALSE(runtime_->is_claimed(id));

    auto accepted = logs_.with_message("Message accepted, agent work scheduled");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].fields["msg_id"], sent->msg_id);
    EXPECT_EQ(accepted[0].fields["turn_id"], sent->turn_id);
    EXPECT_GE(accepted[0].fields["elapsed_ms"].get<std::int64_t>(), 0);
  }
}

TEST_F(SendTest, RefusedSendsStoreNothingAndClaimNothing) {
  seed_refusing_conversations();

  struct Case {
    const char* name;
    const char* conversation_id;
    const char* content;
    ConversationError expected;
  };
  const Case cases[] = {
      {"blank content", "own", " \t\n\u00a0\u3000",
       ConversationError::bad_request("Message content must not be empty")},
      {"missing conversation", "nope", "hi", ConversationError::not_found("nope")},
      {"another user's conversation", "theirs", "hi", ConversationError::not_found("theirs")},
      {"team-owned conversation", "team", "hi",
       ConversationError::forbidden("Team-owned conversations must be sent through Team API")},
      {"retired agent type", "old", "hi",
       ConversationError::archived("old",
                                   "This historical conversation can no longer be continued. "
                                   "Please start a new conversation.")},
      {"turn already running", "busy", "hi",
       ConversationError::busy("conversation busy is already running")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = send(c.conversation_id, {.content = c.content});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.expected);
    EXPECT_TRUE(rows(c.conversation_id).empty());
  }
  EXPECT_TRUE(bus_->events().empty());
  EXPECT_EQ(runtime_->active_turn_id_for("busy"), "turn_held");
  for (const char* id : {"own", "theirs", "team", "old"}) EXPECT_FALSE(runtime_->is_claimed(id));
  EXPECT_TRUE(built_for().empty());

  // The team marker is logged as stored, blanks kept.
  auto team = logs_.with_message("Ordinary send rejected for team-owned conversation");
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0].fields["team_id"], " t1 ");
  EXPECT_EQ(team[0].fields["outcome"], "rejected");
  EXPECT_EQ(team[0].fields["error_code"], "FORBIDDEN");
}

// A process log output that gives `held` back the moment the runtime state
// logs a refused claim: the holder's release lands between the refusal and
// whatever the refused send looks at next.
class ReleaseOnRefusalSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ReleaseOnRefusalSink(std::optional<TurnClaim>& held) : held_(held) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!payload.starts_with("conversation runtime turn claim rejected")) return;
    if (released_.exchange(true)) return;
    held_->release();
  }
  void flush_() override {}

 private:
  std::optional<TurnClaim>& held_;
  std::atomic<bool> released_ = false;
};

// A turn that has announced its end gives its claim back just as a send
// finds it still held: the send is taken, not answered "already running".
TEST_F(SendTest, ASendMeetingAnAnnouncedTurnAsItReleasesIsTaken) {
  seed("c1");
  auto claimed = ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "turn_ending");
  ASSERT_TRUE(claimed);
  held_.emplace(std::move(*claimed));
  runtime_->mark_completion_announced("c1", "turn_ending");
  auto filter = base::log::Filter::parse("trace", true);
  ASSERT_TRUE(filter);
  base::log::install({base::log::Output{std::make_shared<ReleaseOnRefusalSink>(held_), *filter}});

  auto sent = send("c1", {.content = "next"});
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_NE(sent->turn_id, "turn_ending");
  EXPECT_EQ(user_rows("c1").size(), 1u);
}

TEST_F(SendTest, ExtraThatNamesNoTeamDoesNotBlockTheSend) {
  const char* extras[] = {R"({"teamId":"  "})", R"({"teamId":5})", R"({"teamId":null})", "[]"};
  int n = 0;
  for (const char* extra : extras) {
    SCOPED_TRACE(extra);
    const std::string id = "x" + std::to_string(n++);
    seed(id, extra);
    auto sent = send(id, {.content = "hi"});
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(user_rows(id).size(), 1u);
  }
}

TEST_F(SendTest, AMessageTheWriteGateRefusesIsAnsweredBusyAfterTheClaimIsGivenBack) {
  seed("c1");
  // A cancelling mark without a turn, as only a cancel that lost its turn
  // could leave.
  runtime_->mark_cancelling("c1");

  auto refused = send("c1", {.content = "hi"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ConversationError::busy("conversation c1 is being cancelled"));
  EXPECT_EQ(refused.error().to_api_error().status(), 409u);
  EXPECT_TRUE(rows("c1").empty());
  EXPECT_TRUE(events_named("message.userCreated").empty());
  EXPECT_TRUE(built_for().empty());
  // The claim was given back and the turn that never ran completed.
  EXPECT_FALSE(runtime_->is_claimed("c1"));
  EXPECT_FALSE(runtime_->is_cancelling("c1"));
  auto completed = events_named("turn.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(is_turn_id(completed[0]["turn_id"].get<std::string>()));
  EXPECT_EQ(completed[0]["runtime"]["state"], "idle");
  EXPECT_EQ(one<std::string>("SELECT status FROM conversations WHERE id = 'c1'"), "finished");

  // The release ended the mark: the next message is taken.
  auto sent = send("c1", {.content = "again"});
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(user_rows("c1").size(), 1u);
}

TEST_F(SendTest, OptionsThatCannotBeBuiltEndTheTurnWithATipAndStillAnswer) {
  seed("c1", R"({"workspace":"/nonexistent/quroui-send-test"})");

  auto sent = send("c1", {.content = "hi"});
  ASSERT_TRUE(sent) << sent.error().to_string();
  // The answer waits for the stored message, not for the options: the
  // failure ends the turn beside it or after it (its summary shows either).
  EXPECT_TRUE(is_turn_id(sent->turn_id));

  ASSERT_EQ(user_rows("c1").size(), 1u);
  EXPECT_EQ(events_named("message.userCreated").size(), 1u);
  auto tips = rows_of("c1", "tips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(Json::parse(tips[0].content)["code"], "WORKSPACE_PATH_RUNTIME_UNAVAILABLE");
  bool tip_shown = false;
  for (auto& frame : events_named("message.stream")) {
    tip_shown |= frame["msg_id"] == tips[0].id && frame["turn_id"] == sent->turn_id;
  }
  EXPECT_TRUE(tip_shown);
  auto failed = logs_.with_message("Failed to build task options for message send");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].fields["error_code"], "WORKSPACE_PATH_RUNTIME_UNAVAILABLE");
  EXPECT_EQ(turn_completions(sent->turn_id).size(), 1u);
  EXPECT_FALSE(runtime_->is_claimed("c1"));
  EXPECT_TRUE(built_for().empty());
}

TEST_F(SendTest, AFailedInsertAnswersTheDatabaseErrorAndFreesTheClaim) {
  seed("c1");
  auto service = send_service(std::make_shared<FailingInsertRepository>(sqlite_repo()));

  auto sent = run(service.send_message("u1", "c1", {.content = "hi"}, tasks_));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), ConversationError::from_db(db::DbError::Init("disk unavailable")));
  auto warned = logs_.with_message("Failed to insert user message");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(is_short_id(warned[0].fields["msg_id"].get<std::string>()));
  EXPECT_TRUE(bus_->events().empty());
  EXPECT_FALSE(runtime_->is_claimed("c1"));
  EXPECT_TRUE(built_for().empty());
}

// --- the team door --------------------------------------------------------------------------

TEST_F(SendTest, ATeamTurnRunsInPlaceWithoutAUserMessage) {
  seed("c1", R"({"teamId":"t1"})");
  std::vector<std::pair<std::string, std::string>> told;
  std::optional<std::string> claimed_while_told;
  auto on_claimed = std::make_shared<const TurnClaimedCallback>(
      [&](std::string conversation_id, std::string turn_id) -> base::Task<TurnClaimedAnswer> {
        claimed_while_told = runtime_->active_turn_id_for(conversation_id);
        told.emplace_back(std::move(conversation_id), std::move(turn_id));
        co_return TurnClaimedAnswer::GoOn;
      });

  auto outcome = run(send_service().run_agent_turn({.user_id = "u1",
                                                    .conversation_id = "c1",
                                                    .content = "do it",
                                                    .files = {"f.md"},
                                                    .inject_skills = {},
                                                    .on_turn_claimed = on_claimed}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->conversation_id, "c1");
  EXPECT_TRUE(is_turn_id(outcome->turn_id));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "c1");
  EXPECT_EQ(told[0].second, outcome->turn_id);
  EXPECT_EQ(claimed_while_told, outcome->turn_id);
  // Awaited to its end: the summary sees no claimed turn.
  EXPECT_FALSE(outcome->runtime.turn_id);
  EXPECT_EQ(outcome->runtime.state, api_types::ConversationRuntimeStateKind::Idle);

  auto agent = last_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->prompts().size(), 1u);
  EXPECT_EQ(agent->prompts()[0].content, "do it");
  EXPECT_EQ(agent->prompts()[0].turn_id, outcome->turn_id);
  EXPECT_EQ(agent->prompts()[0].files, std::vector<std::string>{"f.md"});
  EXPECT_TRUE(user_rows("c1").empty());
  EXPECT_TRUE(events_named("message.userCreated").empty());
  EXPECT_EQ(rows_of("c1", "text").size(), 1u);
  EXPECT_EQ(turn_completions(outcome->turn_id).size(), 1u);
}

TEST_F(SendTest, ATeamTurnReportsWhetherItFailed) {
  struct Case {
    const char* name;
    const char* extra;
    bool agent_fails;
    bool built;
    bool tip;
  };
  const Case cases[] = {
      {"a finished turn", "{}", false, true, false},
      {"the agent's turn ended in an error", "{}", true, true, false},
      {"options that cannot be built", R"({"workspace":"/nonexistent/quroui-team"})", false, false,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(n++);
    seed(id, c.extra);
    fail_next_agent_ = c.agent_fails;
    const std::size_t builds_before = built_for().size();

    auto outcome = run(
        send_service().run_agent_turn({.user_id = "u1", .conversation_id = id, .content = "go"}));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->failed, c.agent_fails || !c.built);
    EXPECT_EQ(built_for().size(), builds_before + (c.built ? 1 : 0));
    EXPECT_EQ(rows_of(id, "tips").size(), c.tip ? 1u : 0u);
    EXPECT_EQ(turn_completions(outcome->turn_id).size(), 1u);
    EXPECT_FALSE(runtime_->is_claimed(id));
  }
}

// A claim callback that answers Stop (the run wanting the turn has ended)
// ends the turn before anything is built: the claim is given back, the turn
// completes, nothing failed, and a cancel meanwhile finds no agent.
TEST_F(SendTest, ATeamTurnStoppedAtItsClaimBuildsNothing) {
  seed("c1", R"({"teamId":"t1"})");
  std::optional<std::string> active_when_told;
  auto on_claimed = std::make_shared<const TurnClaimedCallback>(
      [&](std::string conversation_id, std::string) -> base::Task<TurnClaimedAnswer> {
        active_when_told = runtime_->active_turn_id_for(conversation_id);
        co_return TurnClaimedAnswer::Stop;
      });
  auto outcome = run(send_service().run_agent_turn(
      {.user_id = "u1", .conversation_id = "c1", .content = "go", .on_turn_claimed = on_claimed}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->stopped);
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(active_when_told, outcome->turn_id);
  EXPECT_TRUE(built_for().empty());
  EXPECT_FALSE(last_agent());
  EXPECT_FALSE(runtime_->is_claimed("c1"));
  EXPECT_EQ(turn_completions(outcome->turn_id).size(), 1u);
  EXPECT_TRUE(rows_of("c1", "text").empty());
}

TEST_F(SendTest, RefusedTeamTurnsNeverReachTheCallback) {
  seed_refusing_conversations();
  int calls = 0;
  auto on_claimed = std::make_shared<const TurnClaimedCallback>(
      [&calls](std::string, std::string) -> base::Task<TurnClaimedAnswer> {
        ++calls;
        co_return TurnClaimedAnswer::GoOn;
      });
  struct Case {
    const char* conversation_id;
    const char* content;
    ConversationError expected;
  };
  const Case cases[] = {
      {"own", " \n ", ConversationError::bad_request("Agent turn content must not be empty")},
      {"theirs", "go", ConversationError::not_found("theirs")},
      {"busy", "go", ConversationError::busy("conversation busy is already running")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation_id);
    auto outcome = run(send_service().run_agent_turn({.user_id = "u1",
                                                      .conversation_id = c.conversation_id,
                                                      .content = c.content,
                                                      .on_turn_claimed = on_claimed}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(runtime_->active_turn_id_for("busy"), "turn_held");
  EXPECT_TRUE(built_for().empty());
}

// --- the route ------------------------------------------------------------------------------

class SendRouteTest : public SendTest {
 protected:
  base::HttpResponse post(const std::string& id, std::string body,
                          std::optional<std::string> content_type = "application/json",
                          bool signed_in = true, bool over_limit = false) {
    auto router = conversation_routes(ConversationRouterState{send_service(), tasks_});
    base::http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/conversations/" + id + "/messages";
    if (content_type) req.headers.add("content-type", *content_type);
    req.body = std::move(body);
    req.body_over_limit = over_limit;
    if (signed_in) req.set_extension(auth::CurrentUser{"u1", "alice"});
    return run(router.handle(req));
  }
};

TEST_F(SendRouteTest, AnAcceptedSendAnswers202WithTheIdsAndTheSummary) {
  seed("c1");
  auto answer = post("c1", R"({"content":"hi","unknown":1})");
  ASSERT_EQ(answer.status, 202u) << answer.body;
  const Json body = Json::parse(answer.body);
  const std::string msg_id = body["data"]["msg_id"];
  const std::string turn_id = body["data"]["turn_id"];
  EXPECT_TRUE(is_short_id(msg_id));
  EXPECT_TRUE(is_turn_id(turn_id));
  // Whether the turn has built its agent by the time the answer is taken
  // depends on scheduling; the rest is fixed, and so is the order.
  auto runtime = base::read_value<api_types::ConversationRuntimeSummary>(body["data"]["runtime"]);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->state, api_types::ConversationRuntimeStateKind::Starting);
  EXPECT_EQ(runtime->turn_id, turn_id);
  EXPECT_EQ(answer.body, R"({"success":true,"data":{"msg_id":")" + msg_id + R"(","turn_id":")" +
                             turn_id + R"(","runtime":)" + base::write_json(*runtime) + "}}");
  // Read with the defaults: no files, no skills, not hidden.
  auto agent = last_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->prompts().size(), 1u);
  EXPECT_TRUE(agent->prompts()[0].files.empty());
  EXPECT_TRUE(agent->prompts()[0].inject_skills.empty());
  ASSERT_EQ(user_rows("c1").size(), 1u);
  EXPECT_FALSE(user_rows("c1")[0].hidden);
}

TEST_F(SendRouteTest, FailuresAnswerTheirStatusCodeAndText) {
  seed_refusing_conversations();
  struct Case {
    const char* name;
    const char* id;
    const char* body;
    std::optional<std::string> content_type;
    bool signed_in;
    bool over_limit;
    unsigned status;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "own", R"({"content":"hi"})", "text/plain", true, false, 415,
       "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type."},
      {"too large", "own", R"({"content":"hi"})", "application/json", true, true, 413,
       "PAYLOAD_TOO_LARGE", "Request body is too large."},
      {"no content", "own", R"({"files":[]})", "application/json", true, false, 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"content twice", "own", R"({"content":"a","content":"b"})", "application/json", true, false,
       400, "BAD_REQUEST", "Invalid JSON request body."},
      {"content of the wrong type", "own", R"({"content":1})", "application/json", true, false, 400,
       "BAD_REQUEST", "Invalid JSON request body."},
      {"blank content", "own", R"({"content":"  "})", "application/json", true, false, 400,
       "BAD_REQUEST", "Message content must not be empty"},
      {"another user's", "theirs", R"({"content":"hi"})", "application/json", true, false, 404,
       "NOT_FOUND", "Conversation theirs not found"},
      {"team-owned", "team", R"({"content":"hi"})", "application/json", true, false, 403,
       "FORBIDDEN", "Forbidden."},
      {"retired", "old", R"({"content":"hi"})", "application/json", true, false, 410,
       "CONVERSATION_ARCHIVED",
       "This historical conversation can no longer be continued. Please start a new "
       "conversation."},
      {"busy", "busy", R"({"content":"hi"})", "application/json", true, false, 409, "CONFLICT",
       "conversation busy is already running"},
      {"signed out", "own", R"({"content":"hi"})", "application/json", false, false, 401,
       "UNAUTHORIZED", "Authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post(c.id, c.body, c.content_type, c.signed_in, c.over_limit);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, std::string(R"({"success":false,"error":")") + c.error +
                               R"(","code":")" + c.code + R"("})");
  }
  EXPECT_TRUE(rows("own").empty());
  EXPECT_FALSE(runtime_->is_claimed("own"));
}

// --- the order of the history ---------------------------------------------------------------

// The process's message clock on clocks the test sets, in milliseconds;
// on the system's clocks again once the test ends.
class HandMessageClock {
 public:
  explicit HandMessageClock(std::int64_t wall_ms) : wall_ms_(wall_ms) { restart(); }
  ~HandMessageClock() { common::message_clock().restart(common::MessageClock::system_source()); }
  HandMessageClock(const HandMessageClock&) = delete;
  HandMessageClock& operator=(const HandMessageClock&) = delete;

  // The wall clock set to `wall_ms`; the monotonic clock on by a millisecond.
  void set_wall(std::int64_t wall_ms) {
    wall_ms_ = wall_ms;
    steady_ms_ += 1;
  }
  // The clock as a new process has it.
  void restart() {
    common::message_clock().restart(
        {.wall = [this] { return std::chrono::milliseconds(wall_ms_.load()); },
         .steady = [this] { return std::chrono::milliseconds(steady_ms_.load()); }});
  }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::int64_t> steady_ms_{0};
};

class HistoryOrderTest : public SendRouteTest, public testing::WithParamInterface<bool> {
 protected:
  // The listed messages of `id` through the route, as "position content".
  std::vector<std::string> history(const std::string& id, std::vector<std::int64_t>& times) {
    auto router = conversation_routes(ConversationRouterState{send_service(), tasks_});
    base::http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/conversations/" + id + "/messages";
    req.set_extension(auth::CurrentUser{"u1", "alice"});
    auto answer = run(router.handle(req));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const Json body = Json::parse(answer.body);
    std::vector<std::string> out;
    for (const Json& m : body["data"]["items"]) {
      out.push_back(m.value("position", "") + " " + m["content"].value("content", ""));
      times.push_back(m.value("created_at", std::int64_t{0}));
    }
    return out;
  }
};

// The messages of a conversation were stamped while the clock stood a day
// ahead; then it is set back (and, in the second case, the app restarts).
// Every row made afterwards, the user's and the agent's, still comes after
// them.
TEST_P(HistoryOrderTest, MessagesKeepTheirOrderWhenTheWallClockGoesBack) {
  const bool restarted = GetParam();
  constexpr std::int64_t kDay = 86'400'000;
  HandMessageClock clock(common::now_ms() + kDay);
  agent_workspace_ = dir().string();
  seed("c1");
  ASSERT_EQ(post("c1", R"({"content":"first"})").status, 202u);
  clock.set_wall(common::now_ms());
  if (restarted) {
    clock.restart();
    auto continued = run(continue_message_clock_after_stored(*sqlite_repo()));
    ASSERT_TRUE(continued) << continued.error().message();
  }
  ASSERT_EQ(post("c1", R"({"content":"second"})").status, 202u);

  std::vector<std::int64_t> times;
  EXPECT_EQ(history("c1", times),
            (std::vector<std::string>{"right first", "left Hello", "right second", "left Hello"}));
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(WithinARunAndAcrossARestart, HistoryOrderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AcrossARestart" : "WithinARun";
                         });

}  // namespace service_send_test
}  // namespace
}  // namespace quroui::conversation
