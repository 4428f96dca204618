// The idle scanner over scripted ACP agents: what a running scanner stops,
// what it spares, and how it ends.
#include "quroui_ai_agent/idle_scanner.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async_test_support.h"
#include "base/watch.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/task_manager_test_support.h"
#include "support/scripted_agent.h"

namespace quroui::ai_agent {
namespace idle_scanner_test {

using base::async_test::BackgroundLoop;
using base::async_test::SteppedLoop;
using common::ConversationStatus;
using task_manager_testing::eventually;
using task_manager_testing::outcome_of;
using task_manager_testing::process_group_gone;
using namespace std::chrono_literals;

using BuildResult = std::expected<AgentInstance, AgentError>;

class IdleScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  }

  // A live agent of `id`, registered in the manager, in `status` (absent:
  // it never ran a turn) and last used `idle_ms` ago.
  std::shared_ptr<AcpAgentManager> track(const std::string& id,
                                         std::optional<ConversationStatus> status,
                                         std::int64_t idle_ms) {
    auto agent = agents_.start(id);
    if (!agent) return nullptr;
    if (status) agent->runtime().set_status(*status);
    agent->runtime().set_last_activity_at(common::steady_ms() - idle_ms);
    next_ = AgentInstance(agent);
    auto built = loop_.run(outcome_of(manager_->get_or_build_task(id, BuildTaskOptions{})));
    EXPECT_TRUE(built && *built);
    return agent;
  }

  BackgroundLoop loop_;
  std::optional<AgentInstance> next_;
  std::shared_ptr<WorkerTaskManagerImpl> manager_ = std::make_shared<WorkerTaskManagerImpl>(
      [this](BuildTaskOptions) -> base::Task<BuildResult> { co_return *next_; });
  task_manager_testing::ScriptedAcpAgents agents_{loop_};
};

TEST_F(IdleScannerTest, ARunningScannerStopsFinishedIdleAgentsOnlyAndEndsOnShutdown) {
  auto idle = track("idle", ConversationStatus::Finished, 60'000);
  auto never_ran = track("never-ran", std::nullopt, 60'000);
  auto running = track("running", ConversationStatus::Running, 60'000);
  auto recent = track("recent", ConversationStatus::Finished, 0);
  ASSERT_TRUE(idle && never_ran && running && recent);
  const auto idle_pid = idle->process()->pid();

  auto [shutdown, shutdown_rx] = base::make_watch<bool>();
  auto scanner = start_idle_scanner(task_manager_testing::executor_of(loop_), manager_, shutdown_rx,
                                    /*idle_timeout_secs=*/5,
                                    /*scan_interval_secs=*/1);
  EXPECT_TRUE(eventually([&] { return process_group_gone(idle_pid); }, 10s));
  EXPECT_EQ(manager_->get_task("idle"), std::nullopt);
  // Two more scans pass over the others.
  std::this_thread::sleep_for(2500ms);
  for (const auto& [id, agent] : {std::pair{"never-ran", never_ran}, std::pair{"running", running},
                                  std::pair{"recent", recent}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(manager_->get_task(id), AgentInstance(agent));
    EXPECT_FALSE(process_group_gone(agent->process()->pid()));
  }

  EXPECT_FALSE(scanner.finished());
  shutdown.publish(true);
  loop_.run(scanner.join());
  EXPECT_TRUE(scanner.finished());
}

TEST_F(IdleScannerTest, AnAgentWhoseTurnBeganAfterTheScanIsSpared) {
  constexpr std::uint64_t kLimit = 5'000;
  auto spared = track("spared", ConversationStatus::Finished, 60'000);
  auto stopped = track("stopped", ConversationStatus::Finished, 60'000);
  ASSERT_TRUE(spared && stopped);

  // The scan picks both; their stops wait on a loop the test steps.
  SteppedLoop stops;
  scan_and_cleanup(stops.io.get_executor(), manager_, kLimit);
  EXPECT_EQ(manager_->active_count(), 2u);
  // A turn of "spared" begins before its stop runs.
  spared->runtime().set_status(ConversationStatus::Running);
  spared->runtime().touch();

  const auto stopped_pid = stopped->process()->pid();
  EXPECT_TRUE(eventually(
      [&] {
        stops.poll();
        return process_group_gone(stopped_pid);
      },
      10s));
  EXPECT_EQ(manager_->get_task("stopped"), std::nullopt);
  EXPECT_EQ(manager_->get_task("spared"), AgentInstance(spared));
  EXPECT_FALSE(process_group_gone(spared->process()->pid()));
}

}  // namespace idle_scanner_test
}  // namespace quroui::ai_agent
