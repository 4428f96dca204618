// The worker task manager over a factory the test scripts (engine agents
// that need no process) and, where stopping must reach a real process,
// over scripted ACP agents.
#include "quroui_ai_agent/task_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async_test_support.h"
#include "base/watch.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/task_manager_test_support.h"
#include "support/scripted_agent.h"

namespace quroui::ai_agent {
namespace task_manager_test {

using base::async_test::BackgroundLoop;
using base::async_test::Spawned;
using base::async_test::SteppedLoop;
using testing::FakeEngineAgent;
using namespace std::chrono_literals;

using BuildResult = std::expected<AgentInstance, AgentError>;
using task_manager_testing::BuildOutcome;
using task_manager_testing::outcome_of;

// A build spawned on the test's stepped loop.
class Build {
 public:
  Build(SteppedLoop& loop, base::Task<BuildResult> build)
      : spawned_(loop, outcome_of(std::move(build))) {}
  bool done() const { return spawned_.done(); }
  // The outcome of a finished build.
  const BuildResult& result() const { return **spawned_.result; }

 private:
  Spawned<BuildOutcome> spawned_;
};

BuildTaskOptions options_of(std::string user_id) {
  BuildTaskOptions options;
  options.conversation.user_id = std::move(user_id);
  return options;
}

// A factory that answers its queued results in order, each build first
// waiting for the gate when one is set, and records the user id of the
// options each build was given.
class ScriptedFactory {
 public:
  void answer(BuildResult result) { results_.push_back(std::move(result)); }
  void hold_builds() {
    auto [open, gate] = base::make_watch<bool>();
    open_ = std::move(open);
    gate_ = std::move(gate);
  }
  void open_gate() { open_->publish(true); }

  AgentFactory factory() {
    return [this](BuildTaskOptions options) -> base::Task<BuildResult> {
      calls.push_back(options.conversation.user_id);
      if (gate_) {
        auto opening = gate_->wait();
        co_await std::move(opening);
      }
      BuildResult result = std::move(results_.front());
      results_.pop_front();
      co_return result;
    };
  }

  std::vector<std::string> calls;

 private:
  std::deque<BuildResult> results_;
  std::optional<base::WatchPublisher<bool>> open_;
  std::optional<base::Watch<bool>> gate_;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEngineAgent> engine(const std::string& id) {
    return std::make_shared<FakeEngineAgent>(id);
  }

  ScriptedFactory factory_;
  WorkerTaskManagerImpl manager_{factory_.factory()};
  SteppedLoop loop_;
};

TEST_F(TaskManagerTest, ConcurrentBuildsOfOneConversationRunTheFactoryOnce) {
  auto agent = engine("c1");
  factory_.answer(AgentInstance(agent));
  factory_.hold_builds();

  Build first(loop_, manager_.get_or_build_task("c1", options_of("first")));
  Build second(loop_, manager_.get_or_build_task("c1", options_of("second")));
  loop_.poll();
  EXPECT_EQ(factory_.calls, std::vector<std::string>{"first"});
  // A build in progress is not an agent yet.
  EXPECT_EQ(manager_.get_task("c1"), std::nullopt);
  EXPECT_EQ(manager_.active_count(), 0u);

  factory_.open_gate();
  loop_.poll();
  ASSERT_TRUE(first.done() && second.done());
  ASSERT_TRUE(first.result()) << first.result().error().to_string();
  ASSERT_TRUE(second.result()) << second.result().error().to_string();
  EXPECT_EQ(*first.result(), AgentInstance(agent));
  EXPECT_EQ(*second.result(), AgentInstance(agent));
  EXPECT_EQ(factory_.calls, std::vector<std::string>{"first"});
  EXPECT_EQ(manager_.get_task("c1"), AgentInstance(agent));
  EXPECT_EQ(manager_.active_count(), 1u);

  // A built conversation never builds again, whatever the options say.
  Build third(loop_, manager_.get_or_build_task("c1", options_of("third")));
  loop_.poll();
  ASSERT_TRUE(third.done() && third.result());
  EXPECT_EQ(*third.result(), AgentInstance(agent));
  EXPECT_EQ(factory_.calls, std::vector<std::string>{"first"});
}

TEST_F(TaskManagerTest, AFailedBuildReachesOnlyItsCallerAndTheNextWaiterBuildsWithItsOwnOptions) {
  auto agent = engine("c1");
  factory_.answer(std::unexpected(AgentError::not_found("Agent 'x' not found")));
  factory_.answer(AgentInstance(agent));
  factory_.hold_builds();

  Build first(loop_, manager_.get_or_build_task("c1", options_of("first")));
  Build second(loop_, manager_.get_or_build_task("c1", options_of("second")));
  loop_.poll();
  factory_.open_gate();
  loop_.poll();

  ASSERT_TRUE(first.done() && second.done());
  ASSERT_FALSE(first.result());
  EXPECT_EQ(first.result().error().kind(), AgentError::Kind::NotFound);
  EXPECT_EQ(first.result().error().to_string(),
            AgentError::not_found("Agent 'x' not found").to_string());
  ASSERT_TRUE(second.result()) << second.result().error().to_string();
  EXPECT_EQ(*second.result(), AgentInstance(agent));
  EXPECT_EQ(factory_.calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(manager_.active_count(), 1u);
}

TEST_F(TaskManagerTest, AKillOfAFailedBuildSucceedsAndTheNextCallBuildsAfresh) {
  factory_.answer(std::unexpected(AgentError::internal("spawn failed")));
  auto agent = engine("c1");
  factory_.answer(AgentInstance(agent));

  Build failed(loop_, manager_.get_or_build_task("c1", options_of("first")));
  loop_.poll();
  ASSERT_TRUE(failed.done() && !failed.result());
  EXPECT_EQ(manager_.get_task("c1"), std::nullopt);
  EXPECT_TRUE(manager_.kill("c1", common::AgentKillReason::TeamDeleted));

  Build built(loop_, manager_.get_or_build_task("c1", options_of("second")));
  loop_.poll();
  ASSERT_TRUE(built.done() && built.result());
  EXPECT_EQ(factory_.calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(agent->stops().empty());
}

TEST_F(TaskManagerTest, AnAgentBuiltAfterItsEntryWasRemovedIsStoppedAtOnce) {
  auto agent = engine("c1");
  factory_.answer(AgentInstance(agent));
  factory_.hold_builds();

  Build build(loop_, manager_.get_or_build_task("c1", options_of("first")));
  loop_.poll();
  EXPECT_TRUE(manager_.kill("c1", std::nullopt));  // the build goes on
  factory_.open_gate();
  loop_.poll();

  ASSERT_TRUE(build.done());
  ASSERT_FALSE(build.result());
  EXPECT_EQ(build.result().error().kind(), AgentError::Kind::Conflict);
  EXPECT_EQ(agent->stops(), (std::vector<std::optional<common::AgentKillReason>>{std::nullopt}));
  EXPECT_EQ(manager_.get_task("c1"), std::nullopt);
  EXPECT_EQ(manager_.active_count(), 0u);
}

TEST_F(TaskManagerTest, StopsRemoveTheEntryBeforeTheAgentIsToldToStop) {
  using common::AgentKillReason;
  struct Case {
    const char* name;
    // Stops "c1" and returns what the test awaits afterwards (nothing for
    // the synchronous stops).
    std::function<std::optional<base::Task<void>>(WorkerTaskManagerImpl&)> stop;
    // Whether the entry is gone before anything is awaited.
    bool removed_at_call;
    std::vector<std::optional<AgentKillReason>> stops_before_await;
    std::vector<std::optional<AgentKillReason>> stops_after_await;
  };
  const std::vector<Case> cases = {
      {"kill",
       [](WorkerTaskManagerImpl& m) -> std::optional<base::Task<void>> {
         EXPECT_TRUE(m.kill("c1", AgentKillReason::TeamMcpRebuild));
         return std::nullopt;
       },
       true,
       {AgentKillReason::TeamMcpRebuild},
       {AgentKillReason::TeamMcpRebuild}},
      {"kill_and_wait (the stop begins when awaited)",
       [](WorkerTaskManagerImpl& m) -> std::optional<base::Task<void>> {
         return m.kill_and_wait("c1", AgentKillReason::AgentErrorRecovery);
       },
       true,
       {},
       {AgentKillReason::AgentErrorRecovery}},
      {"the conversation-delete hook",
       [](WorkerTaskManagerImpl& m) -> std::optional<base::Task<void>> {
         return m.on_conversation_deleted("c1");
       },
       false,
       {},
       {AgentKillReason::ConversationDeleted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = engine("c1");
    factory_.answer(AgentInstance(agent));
    Build build(loop_, manager_.get_or_build_task("c1", options_of("u")));
    loop_.poll();
    ASSERT_TRUE(build.done() && build.result());

    auto pending = c.stop(manager_);
    if (c.removed_at_call) {
      EXPECT_EQ(manager_.get_task("c1"), std::nullopt);
      EXPECT_EQ(manager_.active_count(), 0u);
    }
    EXPECT_EQ(agent->stops(), c.stops_before_await);
    if (pending) {
      Spawned<void> awaited(loop_, std::move(*pending));
      loop_.poll();
      EXPECT_TRUE(awaited.done());
    }
    EXPECT_EQ(agent->stops(), c.stops_after_await);
    EXPECT_EQ(manager_.get_task("c1"), std::nullopt);
  }

  // Unknown conversations: nothing to stop, no failure.
  EXPECT_TRUE(manager_.kill("none", std::nullopt));
  Spawned<void> waited(loop_, manager_.kill_and_wait("none", std::nullopt));
  Spawned<void> deleted(loop_, manager_.on_conversation_deleted("none"));
  loop_.poll();
  EXPECT_TRUE(waited.done() && deleted.done());
}

TEST_F(TaskManagerTest, KillAndWaitRemovesTheEntryEvenWhenNeverAwaited) {
  auto agent = engine("c1");
  factory_.answer(AgentInstance(agent));
  Build build(loop_, manager_.get_or_build_task("c1", options_of("u")));
  loop_.poll();
  ASSERT_TRUE(build.done() && build.result());

  (void)manager_.kill_and_wait("c1", common::AgentKillReason::IdleTimeout);
  EXPECT_EQ(manager_.get_task("c1"), std::nullopt);
  EXPECT_EQ(manager_.active_count(), 0u);
}

// ------------------------------------------------------ with live agents

class TaskManagerLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  }

  // Builds `id`'s agent, which the factory finds in `prepared_`.
  BuildResult build(const std::string& id) {
    return *loop_.run(outcome_of(manager_->get_or_build_task(id, options_of("u"))));
  }

  // Declared so that the agents are stopped first, then every handle is
  // dropped, while the loop still runs.
  BackgroundLoop loop_;
  std::int64_t now_ = 10'000'000;
  std::string building_;
  std::map<std::string, BuildResult> prepared_;
  std::shared_ptr<WorkerTaskManagerImpl> manager_ = std::make_shared<WorkerTaskManagerImpl>(
      [this](BuildTaskOptions) -> base::Task<BuildResult> { co_return prepared_.at(building_); },
      [this] { return now_; });
  task_manager_testing::ScriptedAcpAgents agents_{loop_};
};

TEST_F(TaskManagerLiveTest, CollectIdleListsOnlyFinishedAcpAgentsIdleStrictlyPastTheLimit) {
  using common::ConversationStatus;
  constexpr std::int64_t kLimit = 300'000;
  auto acp = agents_.start("acp");
  ASSERT_TRUE(acp);
  auto engine = std::make_shared<FakeEngineAgent>("engine", ConversationStatus::Finished);
  engine->runtime().set_last_activity_at(now_ - 100 * kLimit);
  for (const auto& [id, agent] : {std::pair{std::string("acp"), AgentInstance(acp)},
                                  std::pair{std::string("engine"), AgentInstance(engine)}}) {
    prepared_.emplace(id, agent);
    building_ = id;
    ASSERT_TRUE(build(id));
  }

  struct Case {
    const char* name;
    std::optional<ConversationStatus> status;  // absent: never set (first row)
    std::int64_t idle_ms;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"never ran a turn", std::nullopt, 100 * kLimit, {}},
      {"turn running", ConversationStatus::Running, 100 * kLimit, {}},
      {"finished, idle exactly the limit", ConversationStatus::Finished, kLimit, {}},
      {"finished, one ms past the limit", ConversationStatus::Finished, kLimit + 1, {"acp"}},
      {"finished, long idle", ConversationStatus::Finished, 100 * kLimit, {"acp"}},
      {"finished, just used", ConversationStatus::Finished, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) acp->runtime().set_status(*c.status);
    ASSERT_EQ(acp->status(), c.status);
    acp->runtime().set_last_activity_at(now_ - c.idle_ms);
    EXPECT_EQ(manager_->collect_idle(kLimit), c.expected);
  }
  EXPECT_EQ(manager_->active_count(), 2u);  // collecting removes nothing
}

TEST_F(TaskManagerLiveTest, AnAgentWhoseProcessEndedBetweenTurnsIsReplacedByTheNextCaller) {
  using common::ConversationStatus;
  auto first = agents_.start("acp");
  ASSERT_TRUE(first);
  const auto first_pid = first->process()->pid();
  prepared_.emplace("acp", AgentInstance(first));
  building_ = "acp";
  ASSERT_TRUE(build("acp"));
  first->runtime().set_status(ConversationStatus::Finished);
  EXPECT_FALSE(first->ended());
  // Alive: handed out as it is, no build.
  auto alive = build("acp");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->acp(), first);

  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
  ASSERT_TRUE(task_manager_testing::eventually([&] { return first->ended(); }, 10s));

  // Ended during a turn: the turn itself says how, so the agent stays.
  first->runtime().set_status(ConversationStatus::Running);
  auto running = build("acp");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->acp(), first);

  // Ended between turns: the caller gets a new agent and the old one's
  // group is gone.
  first->runtime().set_status(ConversationStatus::Finished);
  auto second = agents_.start("acp");
  ASSERT_TRUE(second);
  prepared_.at("acp") = AgentInstance(second);
  auto replaced = build("acp");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->acp(), second);
  EXPECT_TRUE(task_manager_testing::process_group_gone(first_pid));
  ASSERT_TRUE(manager_->get_task("acp"));
  EXPECT_EQ(manager_->get_task("acp")->acp(), second);

  // The replacement is kept: the next caller gets it without a build.
  prepared_.erase("acp");
  auto kept = build("acp");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->acp(), second);
}

TEST_F(TaskManagerLiveTest, ClearStopsEveryAgentAndEmptiesTheManager) {
  auto acp = agents_.start("acp");
  ASSERT_TRUE(acp);
  const auto pid = acp->process()->pid();
  auto engine = std::make_shared<FakeEngineAgent>("engine");
  prepared_.emplace("acp", AgentInstance(acp));
  prepared_.emplace("engine", AgentInstance(engine));
  prepared_.emplace("broken", std::unexpected(AgentError::internal("spawn failed")));
  for (const char* id : {"acp", "engine", "broken"}) {
    building_ = id;
    (void)build(id);
  }
  ASSERT_EQ(manager_->active_count(), 2u);

  loop_.run(manager_->clear());
  EXPECT_TRUE(task_manager_testing::process_group_gone(pid));
  EXPECT_EQ(engine->stops(), (std::vector<std::optional<common::AgentKillReason>>{std::nullopt}));
  EXPECT_EQ(manager_->active_count(), 0u);
  for (const char* id : {"acp", "engine", "broken"})
    EXPECT_EQ(manager_->get_task(id), std::nullopt);

  loop_.run(manager_->clear());  // nothing left: completes at once
}

}  // namespace task_manager_test
}  // namespace quroui::ai_agent
