#include "quro_agent/plan/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/testing.h"

namespace quro::agent {
namespace {

constexpr const char* kEnteredText =
    "Entered plan mode. You can now only use read-only tools to explore the codebase and create "
    "your implementation plan. When your plan is ready, use ExitPlanMode to exit plan mode and "
    "begin implementation.";
constexpr const char* kAlreadyText = "Already in plan mode. Use ExitPlanMode to exit first.";
constexpr const char* kExitedText =
    "Exited plan mode. Full tool access has been restored. You can now proceed with implementing "
    "the plan.";
constexpr const char* kNotInText = "Not in plan mode. Use EnterPlanMode to enter plan mode first.";

TEST(PlanToolsTest, ExecuteAnswersFromTheSharedFlagAndNeverChangesIt) {
  struct Case {
    bool enter;  // which tool
    bool flag;   // the flag before the call
    const char* content;
    bool is_error;
  };
  const Case cases[] = {
      {true, false, kEnteredText, false},
      {true, true, kAlreadyText, true},
      {false, true, kExitedText, false},
      {false, false, kNotInText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enter ? "enter" : "exit") + (c.flag ? " from on" : " from off"));
    auto flag = std::make_shared<std::atomic<bool>>(c.flag);
    std::unique_ptr<tools::Tool> tool;
    if (c.enter) {
      tool = std::make_unique<EnterPlanModeTool>(flag);
    } else {
      tool = std::make_unique<ExitPlanModeTool>(flag);
    }
    // Input is ignored, whatever it holds.
    auto result = base::testing::run_task(tool->execute({{"anything", 1}}));
    EXPECT_EQ(result.content, c.content);
    EXPECT_EQ(result.is_error, c.is_error);
    EXPECT_EQ(flag->load(), c.flag);
  }
}

TEST(PlanToolsTest, ToolsSeeTheFlagAsTheEngineSetsItLater) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EnterPlanModeTool enter(flag);
  ExitPlanModeTool exit(flag);
  EXPECT_FALSE(enter.run().is_error);
  EXPECT_TRUE(exit.run().is_error);
  flag->store(true);
  EXPECT_TRUE(enter.run().is_error);
  EXPECT_FALSE(exit.run().is_error);
}

TEST(PlanToolsTest, ModifiersAskOnlyForThePlanModeChangeWhateverTheState) {
  for (bool on : {false, true}) {
    auto flag = std::make_shared<std::atomic<bool>>(on);
    types::ContextModifier enter_want;
    enter_want.plan_mode = types::PlanModeChange::Enter;
    types::ContextModifier exit_want;
    exit_want.plan_mode = types::PlanModeChange::Exit;
    EXPECT_EQ(EnterPlanModeTool(flag).context_modifier_for(base::Json::object()), enter_want);
    EXPECT_EQ(ExitPlanModeTool(flag).context_modifier_for(base::Json::object()), exit_want);
  }
}

TEST(PlanToolsTest, DeclaredShape) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EnterPlanModeTool enter(flag);
  ExitPlanModeTool exit(flag);
  const base::Json empty_schema = {
      {"type", "object"}, {"properties", base::Json::object()}, {"required", base::Json::array()}};

  EXPECT_EQ(enter.name(), "EnterPlanMode");
  EXPECT_EQ(enter.description(),
            "Enter plan mode to focus on reading code and creating an implementation plan. While "
            "in plan mode, only read-only tools are available. Use ExitPlanMode when your plan is "
            "ready.");
  EXPECT_EQ(exit.name(), "ExitPlanMode");
  EXPECT_EQ(exit.description(),
            "Exit plan mode after completing your implementation plan. This restores full tool "
            "access so you can begin implementing the plan.");
  EXPECT_EQ(enter.describe({{"x", 1}}), "Enter plan mode");
  EXPECT_EQ(exit.describe({{"x", 1}}), "Exit plan mode");

  for (const tools::Tool* tool :
       {static_cast<const tools::Tool*>(&enter), static_cast<const tools::Tool*>(&exit)}) {
    SCOPED_TRACE(tool->name());
    EXPECT_EQ(tool->input_schema(), empty_schema);
    EXPECT_TRUE(tool->is_concurrency_safe(base::Json::object()));
    EXPECT_TRUE(tool->is_deferred());
    EXPECT_EQ(tool->category(), types::ToolCategory::Info);
    EXPECT_EQ(tool->max_result_size(), 50000u);
    EXPECT_EQ(tool->skill_hooks_for(base::Json::object()), std::nullopt);
  }
}

}  // namespace
}  // namespace quro::agent
