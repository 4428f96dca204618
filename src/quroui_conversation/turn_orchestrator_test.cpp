// One user turn end to end in process: the real worker task manager, a real
// database, the runtime state and a recording bus, with an agent that plays
// a script per prompt over a real agent event channel (and, where the
// recovery of an ACP agent is the point, the scripted ACP agent process).
// What is sent to the agent, what is stored and published, what the turn
// answers, and that the claim is given back on every path.
#include "quroui_conversation/turn_orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/oneshot.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_test_support.h"
#include "quroui_ai_agent/task_manager_test_support.h"
#include "quroui_conversation/runtime_test_support.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::conversation {
namespace {
namespace turn_orchestrator_test {

using ai_agent::AgentError;
using ai_agent::AgentInstance;
using ai_agent::AgentRuntime;
using ai_agent::AgentSendError;
using ai_agent::SendMessageData;
using ai_agent::events::AgentStreamEvent;
using base::Json;

constexpr const char* kTurnId = "turn_t1";
constexpr const char* kOrchestratorTarget = "quroui_conversation::turn_orchestrator";
constexpr const char* kInjectLine =
    "Agent send_message returned error without runtime terminal; injecting fallback stream error";
constexpr const char* kSkipLine =
    "Agent send_message failure already published runtime terminal; skipping fallback stream "
    "error";

api_types::AgentStreamErrorData disconnected() {
  return {.message = "Agent process exited",
          .code = api_types::AgentErrorCode::UserAgentDisconnected,
          .ownership = api_types::AgentErrorOwnership::UserAgent,
          .retryable = true};
}

// What the agent does with one prompt.
struct PromptScript {
  enum class End {
    Finish,          // a finish event; the send succeeds
    ErrorEvent,      // an error event, then the send fails (status finished)
    FailWithoutEnd,  // the send fails with no terminal event (status running)
  };
  std::vector<AgentStreamEvent> events;
  End end = End::Finish;
};

// An engine agent that plays a script for every prompt over a real event
// channel and records what it was sent.
class ScriptedTurnAgent final : public ai_agent::testing::FakeEngineAgent {
 public:
  using Script = std::function<PromptScript(std::size_t index, const SendMessageData&)>;

  ScriptedTurnAgent(std::string workspace, Script script)
      : FakeEngineAgent("c1", common::ConversationStatus::Pending, {}, std::move(workspace)),
        script_(std::move(script)) {}

  base::Task<std::expected<void, AgentSendError>> send_message(SendMessageData data) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = prompts_.size();
      prompts_.push_back(data);
    }
    runtime_.set_status(common::ConversationStatus::Running);
    PromptScript script = script_(index, data);
    for (auto& event : script.events) co_await runtime_.send(std::move(event));
    switch (script.end) {
      case PromptScript::End::Finish:
        runtime_.emit_finish(std::nullopt);
        co_return std::expected<void, AgentSendError>{};
      case PromptScript::End::ErrorEvent:
        runtime_.emit_error_data(disconnected());
        break;
      case PromptScript::End::FailWithoutEnd:
        break;
    }
    co_return std::unexpected(AgentSendError{.stream_error = disconnected()});
  }
  std::vector<SendMessageData> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<SendMessageData> prompts_;
};

// Answers every listing with one job and counts the listings.
class ListingCron final : public ICronService {
 public:
  base::Task<CronCommandResult> create_job(std::string, std::string, CronCreateParams) override {
    co_return CronCommandResult{.message = "unexpected", .success = false};
  }
  base::Task<CronCommandResult> update_job(std::string, std::string, CronUpdateParams) override {
    co_return CronCommandResult{.message = "unexpected", .success = false};
  }
  base::Task<CronCommandResult> list_jobs(std::string user_id,
                                          std::string conversation_id) override {
    std::lock_guard lock(mu_);
    calls.push_back(user_id + " " + conversation_id);
    co_return CronCommandResult{.message = "Found 1 cron job(s): daily", .success = true};
  }
  base::Task<CronCommandResult> delete_job(std::string, std::string, std::string) override {
    co_return CronCommandResult{.message = "unexpected", .success = false};
  }
  std::mutex mu_;
  std::vector<std::string> calls;
};

class TurnOrchestratorTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1", "pending");
    tasks_ = std::make_shared<ai_agent::WorkerTaskManagerImpl>(
        [this](ai_agent::BuildTaskOptions options)
            -> base::Task<std::expected<AgentInstance, AgentError>> {
          built_options_.push_back(options);
          co_return build_();
        });
  }

  // An engine agent working in `workspace` that plays `script`; the next
  // build hands it out.
  std::shared_ptr<ScriptedTurnAgent> use_agent(ScriptedTurnAgent::Script script,
                                               std::string workspace = "/ws/actual") {
    auto agent = std::make_shared<ScriptedTurnAgent>(std::move(workspace), std::move(script));
    std::shared_ptr<ai_agent::IEngineAgent> held = agent;
    build_ = [held]() -> std::expected<AgentInstance, AgentError> { return AgentInstance(held); };
    return agent;
  }

  ConversationService turn_service() const {
    ConversationService service(dir() / "workspaces", bus_, nullptr, tasks_, sqlite_repo(),
                                std::make_shared<db::SqliteAgentMetadataRepository>(db()),
                                std::make_shared<db::SqliteAcpSessionRepository>(db()));
    service.with_runtime_state(runtime_);
    service.with_cron_service(cron_);
    return service;
  }

  TurnStartInput make_input() {
    auto claim = ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", kTurnId);
    EXPECT_TRUE(claim);
    auto row = run(sqlite_repo()->get("c1"));
    EXPECT_TRUE(row && *row);
    ai_agent::BuildTaskOptions options;
    options.conversation.id = "c1";
    options.workspace.workspace = "/ws/stored";
    options.workspace.persisted_workspace = "/ws/stored";
    return TurnStartInput{
        .user_id = "u1",
        .row = **row,
        .request = {.content = "hi", .files = {"a.txt"}, .inject_skills = {"s1"}, .hidden = false},
        .options = options,
        .workspace = options.workspace.persisted_workspace,
        .turn_id = kTurnId,
        .claim = std::move(*claim)};
  }

  bool run_turn() {
    ConversationTurnOrchestrator orchestrator(turn_service(), tasks_);
    return run(ConversationTurnOrchestrator::run_user_turn(std::move(orchestrator), make_input()))
        .failure.has_value();
  }

  // The claim is given back: a new turn can be claimed at once.
  void expect_claim_released() {
    EXPECT_FALSE(runtime_->is_claimed("c1"));
    auto next = ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "turn_next");
    EXPECT_TRUE(next);
  }

  std::vector<Json> events_named(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : bus_->events()) {
      if (e.name == name) out.push_back(e.data);
    }
    return out;
  }
  // The turn's own completion: the one that carries a runtime summary.
  std::vector<Json> turn_completions() const {
    std::vector<Json> out;
    for (auto& c : events_named("turn.completed")) {
      if (!c["runtime"].is_null()) out.push_back(c);
    }
    return out;
  }
  std::vector<db::models::MessageRow> rows_of_type(const std::string& type) {
    auto page = run(sqlite_repo()->get_messages("c1", 1, 200, false));
    EXPECT_TRUE(page);
    std::vector<db::models::MessageRow> out;
    if (!page) return out;
    for (auto& row : page->items) {
      if (row.type == type) out.push_back(row);
    }
    return out;
  }
  std::vector<base::testing::CapturedEvent> orchestrator_lines() const {
    std::vector<base::testing::CapturedEvent> out;
    for (auto& e : logs_.events()) {
      if (e.target == kOrchestratorTarget) out.push_back(e);
    }
    return out;
  }
  // Every line of the orchestrator names the conversation and the turn.
  void expect_lines_carry_ids() const {
    for (const auto& line : orchestrator_lines()) {
      SCOPED_TRACE(line.message);
      EXPECT_EQ(line.fields.value("conversation_id", ""), "c1");
      EXPECT_EQ(line.fields.value("turn_id", ""), kTurnId);
    }
  }

  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> tasks_;
  std::function<std::expected<AgentInstance, AgentError>()> build_ = [] {
    return std::expected<AgentInstance, AgentError>(
        std::unexpected(AgentError::internal("no agent")));
  };
  std::vector<ai_agent::BuildTaskOptions> built_options_;
  std::shared_ptr<ListingCron> cron_ = std::make_shared<ListingCron>();
};

PromptScript reply(std::vector<std::string> chunks) {
  PromptScript script;
  for (auto& chunk : chunks) script.events.push_back(AgentStreamEvent::content(std::move(chunk)));
  return script;
}

TEST_F(TurnOrchestratorTest, AHappyTurnSendsThePromptStoresTheReplyAndCompletes) {
  auto agent = use_agent([](std::size_t, const SendMessageData&) { return reply({"Hel", "lo"}); });

  EXPECT_FALSE(run_turn());

  ASSERT_EQ(built_options_.size(), 1u);
  EXPECT_EQ(built_options_[0].conversation.id, "c1");
  const auto prompts = agent->prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].content, "hi");
  EXPECT_EQ(prompts[0].turn_id, kTurnId);
  EXPECT_EQ(prompts[0].files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(prompts[0].inject_skills, std::vector<std::string>{"s1"});
  EXPECT_EQ(prompts[0].msg_id.size(), 8u);

  // The reply is stored under the prompt's message id.
  auto texts = rows_of_type("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].msg_id, prompts[0].msg_id);
  EXPECT_EQ(Json::parse(texts[0].content)["content"], "Hello");
  EXPECT_EQ(texts[0].status, "finish");
  for (auto& frame : events_named("message.stream")) EXPECT_EQ(frame["turn_id"], kTurnId);

  // The agent's actual workspace replaced the stored one.
  EXPECT_EQ(Json::parse(
                *one<std::string>("SELECT extra FROM conversations WHERE id = 'c1'"))["workspace"],
            "/ws/actual");

  // The relay completed the cycle, then the turn completed with a summary
  // taken after the release.
  EXPECT_EQ(events_named("turn.completed").size(), 2u);
  auto completions = turn_completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["turn_id"], kTurnId);
  EXPECT_EQ(completions[0]["runtime"]["state"], "idle");
  EXPECT_TRUE(completions[0]["runtime"]["turn_id"].is_null());
  EXPECT_EQ(completions[0]["runtime"]["has_task"], true);
  EXPECT_EQ(one<std::string>("SELECT status FROM conversations WHERE id = 'c1'"), "finished");
  EXPECT_TRUE(events_named("conversation.listChanged").empty());
  expect_claim_released();

  auto ready = logs_.with_message("Agent task ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].fields["agent_type"], "qurors");
  EXPECT_EQ(logs_.with_message("conversation turn orchestrator started").size(), 1u);
  expect_lines_carry_ids();
}

TEST_F(TurnOrchestratorTest, AFailedBuildStoresATipWithTheErrorsCodeAndFails) {
  struct Case {
    const char* name;
    AgentError error;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"timeout", AgentError::timeout("agent start timed out"), "TIMEOUT"},
      {"internal", AgentError::internal("factory broke"), "INTERNAL_ERROR"},
      {"acp", AgentError::acp(ai_agent::AcpError::not_connected()), "BAD_GATEWAY"},
      {"rate limited", AgentError::rate_limited(), "RATE_LIMITED"},
      {"archived", AgentError::conversation_archived("old"), "CONVERSATION_ARCHIVED"},
      {"workspace", AgentError::workspace_path_runtime_unavailable("/gone"),
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE"},
      {"not found", AgentError::not_found("no such agent"), "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    const std::size_t completions_before = turn_completions().size();
    logs_.clear();
    build_ = [error = c.error]() -> std::expected<AgentInstance, AgentError> {
      return std::unexpected(error);
    };

    EXPECT_TRUE(run_turn());

    auto tips = rows_of_type("tips");
    ASSERT_EQ(tips.size(), 1u);
    const Json tip = Json::parse(tips[0].content);
    EXPECT_EQ(tip["code"], c.code);
    EXPECT_EQ(tip["source"], "send_failed");
    EXPECT_EQ(turn_completions().size(), completions_before + 1);
    EXPECT_TRUE(logs_.with_message("Agent task ready").empty());
    auto failed = logs_.with_message("Agent task build failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "error");
    expect_lines_carry_ids();
    expect_claim_released();
  }
}

// Whoever waits for the turn learns how it ended: a failure as the error
// tip stored it, nothing for a turn that ended well.
TEST_F(TurnOrchestratorTest, TheTurnsEndIsToldToItsWaiterAsItsTipShowedIt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"finished",
       [this] { use_agent([](std::size_t, const SendMessageData&) { return reply({"x"}); }); },
       false},
      {"error event",
       [this] {
         use_agent([](std::size_t, const SendMessageData&) {
           return PromptScript{.events = {}, .end = PromptScript::End::ErrorEvent};
         });
       },
       true},
      {"build failed",
       [this] {
         build_ = []() -> std::expected<AgentInstance, AgentError> {
           return std::unexpected(AgentError::rate_limited());
         };
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    run(tasks_->kill_and_wait("c1", std::nullopt));  // the case's own agent, not the last one's
    c.arrange();
    auto [tell, told] = base::oneshot<TurnEnd>();
    TurnStartInput input = make_input();
    input.on_end = std::move(tell);
    ConversationTurnOrchestrator orchestrator(turn_service(), tasks_);
    const TurnEnd returned =
        run(ConversationTurnOrchestrator::run_user_turn(std::move(orchestrator), std::move(input)));
    auto end = told.try_recv();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->failure, returned.failure);
    ASSERT_EQ(end->failure.has_value(), c.fails);
    const auto tips = rows_of_type("tips");
    if (!c.fails) {
      EXPECT_TRUE(tips.empty());
      continue;
    }
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(Json::parse(tips[0].content)["error"], base::to_value(*end->failure));
    expect_claim_released();
  }
}

TEST_F(TurnOrchestratorTest, AWorkspaceThatCannotBeSavedEndsTheTurnBeforeAnyPrompt) {
  auto agent = use_agent([](std::size_t, const SendMessageData&) { return reply({"x"}); });
  auto hand_out = build_;
  // The conversation disappears while its agent is being built.
  build_ = [this, hand_out]() {
    exec("DELETE FROM conversations WHERE id = 'c1'");
    return hand_out();
  };

  EXPECT_TRUE(run_turn());

  EXPECT_TRUE(agent->prompts().empty());
  auto failed = logs_.with_message("Failed to persist resolved workspace");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].fields["error_code"], "INTERNAL_ERROR");
  EXPECT_NE(failed[0].fields["error"].get<std::string>().find(
                "Conversation vanished during workspace sync"),
            std::string::npos);
  EXPECT_TRUE(logs_.with_message("Agent task ready").empty());
  expect_lines_carry_ids();
  expect_claim_released();
}

TEST_F(TurnOrchestratorTest, ACancelWhileTheAgentIsBuiltEndsTheTurnBeforeItsPrompt) {
  auto agent = use_agent([](std::size_t, const SendMessageData&) { return reply({"x"}); });
  auto hand_out = build_;
  // The user's cancel arrives while the agent is being built: there is no
  // agent to ask yet, so it only marks the turn.
  build_ = [this, hand_out]() {
    EXPECT_TRUE(runtime_->mark_cancelling_if_turn("c1", kTurnId).marked);
    return hand_out();
  };

  EXPECT_FALSE(run_turn());

  EXPECT_TRUE(agent->prompts().empty());
  EXPECT_EQ(logs_.with_message("Turn cancelled before its prompt").size(), 1u);
  EXPECT_TRUE(rows_of_type("text").empty());
  EXPECT_EQ(turn_completions().size(), 1u);
  EXPECT_FALSE(runtime_->is_cancelling("c1"));
  expect_claim_released();
  expect_lines_carry_ids();
}

TEST_F(TurnOrchestratorTest, AnUnexpectedExceptionStillReleasesAndCompletesTheTurn) {
  build_ = []() -> std::expected<AgentInstance, AgentError> {
    throw std::runtime_error("factory exploded");
  };

  EXPECT_TRUE(run_turn());

  auto thrown = logs_.with_message("Turn ended by an unexpected exception");
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].fields["error"], "factory exploded");
  EXPECT_EQ(turn_completions().size(), 1u);
  expect_lines_carry_ids();
  expect_claim_released();
}

TEST_F(TurnOrchestratorTest, ASpawnedTurnRunsInTheBackground) {
  auto agent = use_agent([](std::size_t, const SendMessageData&) { return reply({"ok"}); });
  boost::asio::io_context io;
  ConversationTurnOrchestrator::spawn_user_turn(
      io.get_executor(), ConversationTurnOrchestrator(turn_service(), tasks_), make_input());
  // Nothing has run yet: the caller got control back at once.
  EXPECT_TRUE(agent->prompts().empty());
  EXPECT_TRUE(runtime_->is_claimed("c1"));

  io.run();

  EXPECT_EQ(agent->prompts().size(), 1u);
  EXPECT_EQ(turn_completions().size(), 1u);
  expect_claim_released();
}

TEST_F(TurnOrchestratorTest, CronResponsesAreFedBackAtMostFourTimes) {
  auto agent = use_agent(
      [](std::size_t, const SendMessageData&) { return reply({"Checking. [CRON_LIST]"}); });

  EXPECT_FALSE(run_turn());

  const auto prompts = agent->prompts();
  ASSERT_EQ(prompts.size(), 5u);
  EXPECT_EQ(prompts[0].content, "hi");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(prompts[i].turn_id, kTurnId);
    ids.push_back(prompts[i].msg_id);
    if (i == 0) continue;
    EXPECT_EQ(prompts[i].content, "[System: Found 1 cron job(s): daily]");
    EXPECT_TRUE(prompts[i].files.empty());
    EXPECT_TRUE(prompts[i].inject_skills.empty());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "message ids repeat";
  EXPECT_EQ(cron_->calls.size(), 5u);
  EXPECT_EQ(cron_->calls[0], "u1 c1");

  auto limit = logs_.with_message("Reached cron continuation limit; ending turn early");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].fields["max"], 4);
  // A continuation is not a user message: only the relay's output is stored.
  EXPECT_TRUE(rows_of_type("user").empty());
  EXPECT_TRUE(events_named("message.userCreated").empty());
  EXPECT_EQ(turn_completions().size(), 1u);
  expect_claim_released();
}

TEST_F(TurnOrchestratorTest, ATurnThatIsCancelledOrDeletedMidCycleGoesNoFurther) {
  struct Case {
    const char* name;
    std::function<void(ConversationRuntimeStateService&)> mark;
    std::size_t turn_completions;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](ConversationRuntimeStateService& s) { s.mark_cancelling("c1"); }, 1},
      {"deleted", [](ConversationRuntimeStateService& s) { s.mark_deleting("c1"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = turn_completions().size();
    auto agent = use_agent([this, &c](std::size_t, const SendMessageData&) {
      c.mark(*runtime_);
      return reply({"[CRON_LIST]"});
    });

    EXPECT_FALSE(run_turn());

    EXPECT_EQ(agent->prompts().size(), 1u);
    EXPECT_EQ(turn_completions().size(), before + c.turn_completions);
    // The release took the mark with it.
    EXPECT_EQ(runtime_->lifecycle_for("c1"), ConversationLifecycle::Active);
    expect_claim_released();
    tasks_->kill("c1", std::nullopt);
  }
}

TEST_F(TurnOrchestratorTest, AFailedSendIsInjectedOnlyWhenTheAgentPublishedNoEnd) {
  struct Case {
    const char* name;
    PromptScript::End end;
    const char* task_status;
    bool injected;
  };
  const std::vector<Case> cases = {
      {"no terminal event", PromptScript::End::FailWithoutEnd, "running", true},
      {"terminal event already out", PromptScript::End::ErrorEvent, "finished", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    const std::size_t streams_before = events_named("message.stream").size();
    auto agent = use_agent([&c](std::size_t, const SendMessageData&) {
      PromptScript script;
      script.end = c.end;
      return script;
    });

    // The cycle ends in an error either way, so the turn failed.
    EXPECT_TRUE(run_turn());

    auto failed = logs_.with_message("Agent send_message failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "error");
    EXPECT_EQ(failed[0].fields["task_status"], c.task_status);
    EXPECT_EQ(failed[0].fields["agent_type"], "qurors");
    auto injected = logs_.with_message(kInjectLine);
    auto skipped = logs_.with_message(kSkipLine);
    EXPECT_EQ(injected.size(), c.injected ? 1u : 0u);
    EXPECT_EQ(skipped.size(), c.injected ? 0u : 1u);
    if (c.injected) {
      EXPECT_EQ(injected[0].fields["code"], "USER_AGENT_DISCONNECTED");
      EXPECT_EQ(injected[0].fields["ownership"], "user_agent");
    }
    // Exactly one error reached the UI for the cycle.
    std::size_t errors = 0;
    auto streams = events_named("message.stream");
    for (std::size_t i = streams_before; i < streams.size(); ++i) {
      errors += streams[i]["type"] == "error";
    }
    EXPECT_EQ(errors, 1u);
    // An engine agent is never evicted.
    EXPECT_TRUE(tasks_->get_task("c1"));
    EXPECT_TRUE(logs_.with_message("ACP task eviction completed after terminal error").empty());
    expect_lines_carry_ids();
    expect_claim_released();
    tasks_->kill("c1", std::nullopt);
  }
}

TEST_F(TurnOrchestratorTest, AnAcpAgentWhoseCycleEndsInAnErrorIsEvicted) {
  if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  testkit::TempDir agent_dir("turn_orchestrator_acp");
  testkit::ScopedEnv no_login_shell("SHELL", std::nullopt);
  std::filesystem::create_directories(agent_dir.path() / "agent");
  testkit::ScriptedAgent program(agent_dir.path() / "agent",
                                 Json::parse(R"({"methods": {"session/prompt": [
          {"step": "error", "code": -32603, "message": "Internal error"}]}})"));
  auto params = ai_agent::agent_testing::scripted_params(program, agent_dir.path());
  params.conversation_id = "c1";
  auto shared_params = ai_agent::agent_testing::share(std::move(params));
  std::shared_ptr<ai_agent::AcpAgentManager> manager;
  base::async_test::BackgroundLoop loop;
  tasks_ = std::make_shared<ai_agent::WorkerTaskManagerImpl>(
      [shared_params, &manager](
          ai_agent::BuildTaskOptions) -> base::Task<std::expected<AgentInstance, AgentError>> {
        auto creating = ai_agent::AcpAgentManager::create(shared_params,
                                                          ai_agent::agent_testing::no_skills(), {});
        auto created = co_await std::move(creating);
        if (!created) co_return std::unexpected(created.error());
        manager = created->manager;
        co_return AgentInstance(created->manager);
      });

  ConversationTurnOrchestrator orchestrator(turn_service(), tasks_);
  const bool failed =
      loop.run(ConversationTurnOrchestrator::run_user_turn(std::move(orchestrator), make_input()))
          .failure.has_value();

  EXPECT_TRUE(failed);
  ASSERT_TRUE(manager);
  // Evicted by the recovery while the turn still held its claim: out of the
  // task manager and its process gone.
  EXPECT_FALSE(tasks_->get_task("c1"));
  const auto pid = manager->process()->pid();
  EXPECT_TRUE(ai_agent::task_manager_testing::eventually(
      [pid] { return ai_agent::task_manager_testing::process_group_gone(pid); },
      std::chrono::seconds(5)));
  auto evicted = logs_.with_message("ACP task eviction completed after terminal error");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].fields["conversation_id"], "c1");
  EXPECT_EQ(evicted[0].fields["agent_type"], "acp");
  // The agent had published the turn's error itself.
  EXPECT_EQ(logs_.with_message(kSkipLine).size(), 1u);
  EXPECT_EQ(turn_completions().size(), 1u);
  expect_claim_released();
  ai_agent::agent_testing::settle_registry_watcher(loop, agent_dir.path() / "data", pid);
}

}  // namespace turn_orchestrator_test
}  // namespace
}  // namespace quroui::conversation
