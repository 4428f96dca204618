// Cancelling a turn, in process: a real database and runtime state, a task
// manager that hands out the agents a test registers and records every
// kill, engine agents whose answer to a cancel the test chooses, and (for
// the watchdog) the scripted ACP agent process; then the cancel route.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quroui_ai_agent/task_manager_test_support.h"
#include "quroui_auth/middleware.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_conversation/routes.h"
#include "quroui_conversation/runtime_test_support.h"

namespace quroui::conversation {
namespace {
namespace service_cancel_test {

using ai_agent::AgentError;
using ai_agent::AgentInstance;
using api_types::ConversationRuntimeStateKind;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kShortDrain = 50ms;

// An engine agent (running a turn) whose answer to a cancel is the
// test's: accepted, an error, or none at all (the cancel then waits until
// it is itself cancelled).
class CancelProbeAgent final : public ai_agent::testing::FakeEngineAgent {
 public:
  enum class Answer { Accept, Refuse, Never };

  explicit CancelProbeAgent(std::size_t pending_questions = 0)
      : FakeEngineAgent("c1", common::ConversationStatus::Running, questions(pending_questions)) {}

  base::Task<std::expected<void, AgentError>> cancel() override {
    ++cancels;
    if (answer == Answer::Refuse) co_return std::unexpected(refusal);
    if (answer == Answer::Never) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 24h);
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    co_return std::expected<void, AgentError>{};
  }

  Answer answer = Answer::Accept;
  AgentError refusal = AgentError::conflict("agent is busy");
  int cancels = 0;

 private:
  static std::vector<common::Confirmation> questions(std::size_t count) {
    std::vector<common::Confirmation> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i].call_id = "q" + std::to_string(i);
    return out;
  }
};

// Hands out the agents a test registered, records every kill_and_wait, and
// runs a test's hook on each lookup.
class RegisteredAgents final : public ai_agent::IWorkerTaskManager {
 public:
  struct Kill {
    std::string conversation_id;
    std::optional<common::AgentKillReason> reason;
    friend bool operator==(const Kill&, const Kill&) = default;
  };

  void add(const std::string& conversation_id, AgentInstance agent) {
    std::lock_guard lock(mu_);
    agents_.insert_or_assign(conversation_id, std::move(agent));
  }
  std::optional<AgentInstance> get_task(const std::string& conversation_id) const override {
    if (on_lookup) on_lookup();
    std::lock_guard lock(mu_);
    auto it = agents_.find(conversation_id);
    if (it == agents_.end()) return std::nullopt;
    return it->second;
  }
  base::Task<std::expected<AgentInstance, AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(AgentError::internal("no agents are built here"));
  }
  std::expected<void, AgentError> kill(const std::string&,
                                       std::optional<common::AgentKillReason>) override {
    return {};
  }
  base::Task<void> kill_and_wait(const std::string& conversation_id,
                                 std::optional<common::AgentKillReason> reason) override {
    std::lock_guard lock(mu_);
    kills_.push_back({conversation_id, reason});
    co_return;
  }
  base::Task<void> kill_if_idle_and_wait(const std::string&, const AgentInstance&,
                                         std::uint64_t) override {
    co_return;
  }
  base::Task<void> clear() override { co_return; }
  std::size_t active_count() const override {
    std::lock_guard lock(mu_);
    return agents_.size();
  }
  std::vector<std::string> collect_idle(std::uint64_t) const override { return {}; }

  std::vector<Kill> kills() const {
    std::lock_guard lock(mu_);
    return kills_;
  }

  std::function<void()> on_lookup;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AgentInstance> agents_;
  std::vector<Kill> kills_;
};

class CancelTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1", "running");
    exec(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
        "updated_at) VALUES ('theirs', 'u2', 'Chat', 'acp', '{}', 'running', 1, 1)");
  }

  ConversationService cancel_service() const {
    ConversationService service(dir() / "workspaces", bus_, nullptr, tasks_, sqlite_repo(),
                                std::make_shared<db::SqliteAgentMetadataRepository>(db()),
                                std::make_shared<db::SqliteAcpSessionRepository>(db()));
    service.with_runtime_state(runtime_);
    return service;
  }

  TurnClaim claim(const std::string& turn_id, const std::string& conversation_id = "c1") {
    auto got = ConversationRuntimeStateService::try_claim_turn(runtime_, conversation_id, turn_id);
    EXPECT_TRUE(got);
    return std::move(*got);
  }

  std::shared_ptr<CancelProbeAgent> register_engine(std::size_t pending_questions = 0) {
    auto agent = std::make_shared<CancelProbeAgent>(pending_questions);
    tasks_->add("c1", AgentInstance(std::shared_ptr<ai_agent::IEngineAgent>(agent)));
    return agent;
  }

  // The cancel, run to the end of everything it started (a watchdog too).
  ConversationResult<api_types::ConversationRuntimeSummary> cancel(
      const std::string& turn_id, const std::string& conversation_id = "c1",
      std::chrono::milliseconds drain = kShortDrain) {
    return run(cancel_service().cancel("u1", conversation_id, turn_id, tasks_, drain));
  }

  std::shared_ptr<RegisteredAgents> tasks_ = std::make_shared<RegisteredAgents>();
};

TEST_F(CancelTest, ACancelOfATurnThatIsNotRunningChangesNothing) {
  auto agent = register_engine();
  struct Case {
    const char* name;
    std::optional<std::string> claimed;
    ConversationRuntimeStateKind state;
  };
  const Case cases[] = {
      {"another turn is claimed", "turn_now", ConversationRuntimeStateKind::Running},
      {"no turn is claimed", std::nullopt, ConversationRuntimeStateKind::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TurnClaim> held;
    if (c.claimed) held.emplace(claim(*c.claimed));
    logs_.clear();

    auto summary = cancel("turn_old");
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->state, c.state);
    EXPECT_EQ(summary->turn_id, c.claimed);
    EXPECT_FALSE(runtime_->is_cancelling("c1"));
    EXPECT_EQ(agent->cancels, 0);
    auto ignored = logs_.with_message("cancel ignored because turn id mismatched");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].fields["requested_turn_id"], "turn_old");
    if (c.claimed) {
      EXPECT_EQ(ignored[0].fields["active_turn_id"], *c.claimed);
    } else {
      EXPECT_FALSE(ignored[0].fields.contains("active_turn_id"));
    }
  }
  EXPECT_TRUE(tasks_->kills().empty());
}

TEST_F(CancelTest, AnIdleConversationAnswersItCanSend) {
  auto summary = cancel("turn_x");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->state, ConversationRuntimeStateKind::Idle);
  EXPECT_TRUE(summary->can_send_message);
  EXPECT_FALSE(summary->has_task);
}

TEST_F(CancelTest, AnotherUsersOrAMissingConversationIsNotFound) {
  for (const char* id : {"theirs", "nope"}) {
    SCOPED_TRACE(id);
    auto held = claim("turn_1", id);
    logs_.clear();
    auto refused = cancel("turn_1", id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ConversationError::not_found(id));
    EXPECT_FALSE(runtime_->is_cancelling(id));
    EXPECT_TRUE(logs_.with_message("cancel ignored because turn id mismatched").empty());
  }
}

TEST_F(CancelTest, ATurnStillWithoutAnAgentIsMarkedSoItEndsBeforeItsPrompt) {
  auto held = claim("turn_1");
  auto summary = cancel("turn_1");
  ASSERT_TRUE(summary);
  // Nothing to ask yet, but the mark stays until the turn's release.
  EXPECT_TRUE(runtime_->is_cancelling("c1"));
  EXPECT_EQ(runtime_->active_turn_id_for("c1"), "turn_1");
  auto logged =
      logs_.with_message("No active agent to cancel yet; the turn ends before its prompt");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["turn_id"], "turn_1");
  EXPECT_TRUE(tasks_->kills().empty());
  held.release_for_turn("turn_1");
  EXPECT_FALSE(runtime_->is_cancelling("c1"));
}

TEST_F(CancelTest, AnAcceptedEngineCancelMarksTheTurnAndStartsNoWatchdog) {
  struct Case {
    std::size_t pending_questions;
    ConversationRuntimeStateKind state;
  };
  for (const Case c : {Case{0, ConversationRuntimeStateKind::Cancelling},
                       Case{2, ConversationRuntimeStateKind::WaitingConfirmation}}) {
    SCOPED_TRACE(c.pending_questions);
    auto agent = register_engine(c.pending_questions);
    auto held = claim("turn_1");
    logs_.clear();

    // Run to the end of all it started: a watchdog would have fired here.
    auto summary = cancel("turn_1");
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->state, c.state);
    EXPECT_FALSE(summary->can_send_message);
    EXPECT_EQ(summary->turn_id, "turn_1");
    EXPECT_EQ(agent->cancels, 1);
    EXPECT_TRUE(runtime_->is_cancelling("c1"));
    EXPECT_EQ(logs_.with_message("Stream cancel acknowledged").size(), 1u);
    EXPECT_TRUE(tasks_->kills().empty());

    // The turn's end removes the mark.
    held.release();
    EXPECT_FALSE(runtime_->is_cancelling("c1"));
  }
}

TEST_F(CancelTest, ARefusedCancelRemovesTheMarkAndAnswersTheAgentsError) {
  struct Case {
    const char* name;
    AgentError refusal;
    ConversationError expected;
    unsigned status;
    const char* public_text;
  };
  const Case cases[] = {
      {"conflict", AgentError::conflict("agent is busy"), ConversationError::busy("agent is busy"),
       409, "agent is busy"},
      {"not found", AgentError::not_found("no session"),
       ConversationError::not_found_reason("no session"), 404, "no session"},
      {"protocol error", AgentError::acp(ai_agent::AcpError::not_connected()),
       ConversationError::acp(ai_agent::AcpError::not_connected()), 502,
       "Upstream service unavailable."},
  };
  auto held = claim("turn_1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = register_engine();
    agent->answer = CancelProbeAgent::Answer::Refuse;
    agent->refusal = c.refusal;
    logs_.clear();

    auto refused = cancel("turn_1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    const auto api = refused.error().to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.public_message(), c.public_text);
    EXPECT_FALSE(runtime_->is_cancelling("c1"));
    EXPECT_EQ(runtime_->active_turn_id_for("c1"), "turn_1");
    auto warned = logs_.with_message("Failed to cancel agent");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], c.refusal.to_string());
  }
}

TEST_F(CancelTest, AnAgentThatNeverAnswersIsCountedAsHavingTakenTheCancel) {
  auto agent = register_engine();
  agent->answer = CancelProbeAgent::Answer::Never;
  auto held = claim("turn_1");

  auto summary = cancel("turn_1");
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->state, ConversationRuntimeStateKind::Cancelling);
  EXPECT_TRUE(runtime_->is_cancelling("c1"));
  auto late = logs_.with_message("Agent did not answer the cancel in time; counted as taken");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].fields["timeout_ms"], kShortDrain.count());
  EXPECT_EQ(logs_.with_message("Stream cancel acknowledged").size(), 1u);
}

TEST_F(CancelTest, ACancelRacingTheTurnsEndLeavesNoMarkForTheNextTurn) {
  auto agent = register_engine();
  std::optional<TurnClaim> held(claim("turn_1"));
  // The turn ends right after the cancel found it claimed.
  tasks_->on_lookup = [&held] { held.reset(); };

  auto summary = cancel("turn_1");
  tasks_->on_lookup = nullptr;
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->state, ConversationRuntimeStateKind::Running);
  EXPECT_FALSE(summary->turn_id);
  EXPECT_FALSE(runtime_->is_cancelling("c1"));
  EXPECT_EQ(agent->cancels, 0);
  auto ignored = logs_.with_message("cancel ignored because turn id mismatched");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_FALSE(ignored[0].fields.contains("active_turn_id"));

  // Nothing stands in the way of the next message.
  auto sent = run(cancel_service().send_message("u1", "c1", {.content = "next"}, tasks_));
  ASSERT_TRUE(sent) << sent.error().to_string();
  auto stored = run(sqlite_repo()->get_message("c1", sent->msg_id));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->has_value());
}

// --- the watchdog of an ACP agent ------------------------------------------------------------

TEST_F(CancelTest, AnAcpAgentWhoseTurnDoesNotEndIsKilledAfterTheDrainLimit) {
  if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  base::async_test::BackgroundLoop loop;
  ai_agent::task_manager_testing::ScriptedAcpAgents agents(loop);
  auto manager = agents.start("c1");
  ASSERT_TRUE(manager);
  tasks_->add("c1", AgentInstance(manager));

  enum class Meanwhile { Nothing, TurnEnded, NextTurnClaimed };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    bool killed;
  };
  const Case cases[] = {
      {"the turn is still running", Meanwhile::Nothing, true},
      {"the turn ended", Meanwhile::TurnEnded, false},
      {"a new turn was claimed and is being cancelled", Meanwhile::NextTurnClaimed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TurnClaim> held(claim("turn_1"));
    std::optional<TurnClaim> next;
    const std::size_t kills_before = tasks_->kills().size();
    logs_.clear();
    auto service = cancel_service();
    // What happens between the answer and the watchdog's look runs in the
    // same task as the cancel, before the drain limit can pass; the whole
    // run ends only once the watchdog has ended too.
    auto summary =
        run([&]() -> base::Task<ConversationResult<api_types::ConversationRuntimeSummary>> {
          auto cancelling = service.cancel("u1", "c1", "turn_1", tasks_, kShortDrain);
          auto answer = co_await std::move(cancelling);
          if (c.meanwhile != Meanwhile::Nothing) held.reset();
          if (c.meanwhile == Meanwhile::NextTurnClaimed) {
            // Being cancelled as well: only its other id spares it.
            next.emplace(claim("turn_2"));
            runtime_->mark_cancelling_if_turn("c1", "turn_2");
          }
          co_return answer;
        }());
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->state, ConversationRuntimeStateKind::Cancelling);

    const auto kills = tasks_->kills();
    auto warned = logs_.with_message("ACP cancel did not drain before timeout; killing task");
    if (c.killed) {
      ASSERT_EQ(kills.size(), kills_before + 1);
      EXPECT_EQ(kills.back(),
                (RegisteredAgents::Kill{"c1", common::AgentKillReason::UserCancelTimeout}));
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].fields["turn_id"], "turn_1");
      EXPECT_EQ(warned[0].fields["timeout_ms"], kShortDrain.count());
    } else {
      EXPECT_EQ(kills.size(), kills_before);
      EXPECT_TRUE(warned.empty());
    }
  }
}

// --- the route ------------------------------------------------------------------------------

class CancelRouteTest : public CancelTest {
 protected:
  base::HttpResponse post(const std::string& id, std::string body) {
    auto router = conversation_routes(ConversationRouterState{cancel_service(), tasks_});
    base::http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/conversations/" + id + "/cancel";
    req.headers.add("content-type", "application/json");
    req.body = std::move(body);
    req.set_extension(auth::CurrentUser{"u1", "alice"});
    return run(router.handle(req));
  }
};

TEST_F(CancelRouteTest, AnAcceptedCancelAnswers200WithTheSummary) {
  register_engine();
  auto held = claim("turn_1");
  auto answer = post("c1", R"({"turn_id":"turn_1","other":true})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"({"success":true,"data":{"runtime":{"state":"cancelling","can_send_message":false,)"
            R"("has_task":true,"task_status":"running","is_processing":true,)"
            R"("pending_confirmations":0,"turn_id":"turn_1"}}})");
}

TEST_F(CancelRouteTest, FailuresAnswerTheirStatusCodeAndText) {
  auto agent = register_engine();
  agent->answer = CancelProbeAgent::Answer::Refuse;
  auto held = claim("turn_1");
  struct Case {
    const char* name;
    const char* id;
    const char* body;
    unsigned status;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"no turn id", "c1", "{}", 400, "BAD_REQUEST", "Invalid JSON request body."},
      {"turn id twice", "c1", R"({"turn_id":"a","turn_id":"b"})", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"another user's", "theirs", R"({"turn_id":"turn_1"})", 404, "NOT_FOUND",
       "Conversation theirs not found"},
      {"the agent refuses", "c1", R"({"turn_id":"turn_1"})", 409, "CONFLICT", "agent is busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post(c.id, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, std::string(R"({"success":false,"error":")") + c.error +
                               R"(","code":")" + c.code + R"("})");
  }
  EXPECT_EQ(agent->cancels, 1);
}

}  // namespace service_cancel_test
}  // namespace
}  // namespace quroui::conversation
