#include "quro_agent/plan/tools.h"

#include "quro_tools/input.h"

namespace quro::agent {
namespace {

constexpr PlanModeSwitch kEnterPlanMode{
    "EnterPlanMode",
    "Enter plan mode to focus on reading code and creating an implementation plan. While in plan "
    "mode, only read-only tools are available. Use ExitPlanMode when your plan is ready.",
    "Enter plan mode",
    types::PlanModeChange::Enter,
    false,
    "Entered plan mode. You can now only use read-only tools to explore the codebase and create "
    "your implementation plan. When your plan is ready, use ExitPlanMode to exit plan mode and "
    "begin implementation.",
    "Already in plan mode. Use ExitPlanMode to exit first.",
};

constexpr PlanModeSwitch kExitPlanMode{
    "ExitPlanMode",
    "Exit plan mode after completing your implementation plan. This restores full tool access so "
    "you can begin implementing the plan.",
    "Exit plan mode",
    types::PlanModeChange::Exit,
    true,
    "Exited plan mode. Full tool access has been restored. You can now proceed with implementing "
    "the plan.",
    "Not in plan mode. Use EnterPlanMode to enter plan mode first.",
};

}  // namespace

base::Json PlanModeSwitchTool::input_schema() const { return tools::tool_schema({}, {}); }

types::ToolResult PlanModeSwitchTool::run() const {
  // Only the engine writes the flag, after a reply's tool calls.
  if (plan_active_->load(std::memory_order_acquire) == kind_.succeeds_when_active) {
    return types::ToolResult::ok(std::string(kind_.success_text));
  }
  return types::ToolResult::error(std::string(kind_.refusal_text));
}

base::Task<types::ToolResult> PlanModeSwitchTool::execute(base::Json) const { co_return run(); }

std::optional<types::ContextModifier> PlanModeSwitchTool::context_modifier_for(
    const base::Json&) const {
  types::ContextModifier modifier;
  modifier.plan_mode = kind_.change;
  return modifier;
}

EnterPlanModeTool::EnterPlanModeTool(std::shared_ptr<const std::atomic<bool>> plan_active)
    : PlanModeSwitchTool(std::move(plan_active), kEnterPlanMode) {}

ExitPlanModeTool::ExitPlanModeTool(std::shared_ptr<const std::atomic<bool>> plan_active)
    : PlanModeSwitchTool(std::move(plan_active), kExitPlanMode) {}

}  // namespace quro::agent
