// What the agent handle answers for each kind of agent: a scripted ACP
// agent process, and an engine agent that needs none.
#include "quroui_ai_agent/agent_instance.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async_test_support.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/task_manager_test_support.h"
#include "support/scripted_agent.h"

namespace quroui::ai_agent {
namespace agent_instance_test {

using base::Json;
using namespace std::chrono_literals;

class AgentInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  }

  base::async_test::BackgroundLoop loop_;
  task_manager_testing::ScriptedAcpAgents agents_{loop_};
};

TEST_F(AgentInstanceTest, AnAcpAgentAnswersSideQuestionsOnlyWhenItsCatalogueRowOffersThem) {
  struct Case {
    const char* name;
    bool offered;
    api_types::SideQuestionResponse expected;
  };
  const Case cases[] = {
      {"row offers side questions", true, {"ok", std::string(kAcpSideQuestionAnswer)}},
      {"row does not", false, {"unsupported", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acp = agents_.start(c.name, [&](AcpSessionParams& params) {
      params.agent.behavior_policy.supports_side_question = c.offered;
    });
    ASSERT_TRUE(acp);
    const AgentInstance agent(acp);
    auto answer = loop_.run(agent.handle_side_question("what is this?"));
    EXPECT_EQ(answer.status, c.expected.status);
    EXPECT_EQ(answer.answer, c.expected.answer);
  }
}

TEST_F(AgentInstanceTest, AnAcpAgentApprovesNothingAndWithEitherFlagFindsNoQuestion) {
  auto acp = agents_.start("c1");
  ASSERT_TRUE(acp);
  const AgentInstance agent(acp);
  EXPECT_EQ(agent.agent_type(), common::AgentType::Acp);
  EXPECT_FALSE(agent.check_approval("write_file"));
  EXPECT_FALSE(agent.check_approval(""));

  const Json answer = {{"option_id", "allow"}};
  auto without = agent.confirm("call-9", answer, false);
  auto with = agent.confirm("call-9", answer, true);
  ASSERT_FALSE(without);
  ASSERT_FALSE(with);
  EXPECT_EQ(without.error().to_string(), with.error().to_string());
  EXPECT_EQ(with.error().to_string(),
            AgentError::bad_request("Pending ACP permission not found: call-9").to_string());

  // Nothing reported or advertised yet: no usage, no commands.
  EXPECT_EQ(loop_.run(agent.get_usage()), std::nullopt);
  EXPECT_TRUE(loop_.run(agent.get_slash_commands()).empty());
}

TEST_F(AgentInstanceTest, CopiesDriveTheOneAgent) {
  auto acp = agents_.start("c1");
  ASSERT_TRUE(acp);
  const AgentInstance agent(acp);
  const AgentInstance copy = agent;
  EXPECT_EQ(copy, agent);
  EXPECT_EQ(&copy.conversation_id(), &agent.conversation_id());
  EXPECT_EQ(copy.workspace(), agent.workspace());
  EXPECT_EQ(copy.status(), std::nullopt);  // no turn yet

  acp->runtime().set_status(common::ConversationStatus::Running);
  EXPECT_EQ(copy.status(), common::ConversationStatus::Running);
  const auto pid = acp->process()->pid();
  ASSERT_TRUE(agent.kill(common::AgentKillReason::TeamDeleted));
  // The kill ended the turn, as both copies see, and stops the process.
  EXPECT_EQ(copy.status(), common::ConversationStatus::Finished);
  EXPECT_TRUE(task_manager_testing::eventually(
      [&] { return task_manager_testing::process_group_gone(pid); }, 10s));
}

TEST(AgentInstanceEngineTest, TheEngineAnswersForItselfExceptUsageAndSideQuestions) {
  auto engine = std::make_shared<testing::FakeEngineAgent>("c1");
  const AgentInstance agent(engine);
  base::async_test::SteppedLoop loop;
  base::async_test::Spawned<std::optional<acp::UsageUpdate>> usage(loop, agent.get_usage());
  base::async_test::Spawned<api_types::SideQuestionResponse> side(
      loop, agent.handle_side_question("what is this?"));
  loop.poll();

  EXPECT_EQ(agent.agent_type(), common::AgentType::Qurors);
  EXPECT_EQ(agent.status(), common::ConversationStatus::Pending);
  EXPECT_EQ(agent.engine(), engine);
  EXPECT_EQ(agent.acp(), nullptr);
  ASSERT_TRUE(usage.done() && side.done());
  EXPECT_EQ(*usage.result, std::nullopt);
  EXPECT_EQ(side.result->status, "unsupported");
  EXPECT_EQ(side.result->answer, std::nullopt);
}

}  // namespace agent_instance_test
}  // namespace quroui::ai_agent
