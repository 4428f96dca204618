// The two tools through which the model switches plan mode on and off.
//
// Both only read the engine's shared plan flag; neither ever writes it. A
// successful call asks for the switch through its context modifier, which
// the engine applies once every tool call of the model's reply has run, so
// all calls of one reply see the state from before that reply.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quro_tools/tool.h"
#include "quro_types/types.h"

namespace quro::agent {

// What tells the two plan-mode tools apart.
struct PlanModeSwitch {
  std::string_view name;
  std::string_view description;
  // `describe`'s fixed text.
  std::string_view summary;
  types::PlanModeChange change;
  // The flag state in which the call succeeds.
  bool succeeds_when_active;
  std::string_view success_text;
  std::string_view refusal_text;
};

// A plan-mode tool: concurrency-safe, deferred, category info; it ignores
// its input, answers from the flag (acquire load) and always asks for its
// change.
class PlanModeSwitchTool : public tools::Tool {
 public:
  PlanModeSwitchTool(std::shared_ptr<const std::atomic<bool>> plan_active,
                     const PlanModeSwitch& kind)
      : plan_active_(std::move(plan_active)), kind_(kind) {}

  std::string name() const override { return std::string(kind_.name); }
  std::string description() const override { return std::string(kind_.description); }
  // An object with no properties and no required ones.
  base::Json input_schema() const override;
  bool is_concurrency_safe(const base::Json&) const override { return true; }
  base::Task<types::ToolResult> execute(base::Json input) const override;
  std::optional<types::ContextModifier> context_modifier_for(const base::Json&) const override;
  types::ToolCategory category() const override { return types::ToolCategory::Info; }
  bool is_deferred() const override { return true; }
  std::string describe(const base::Json&) const override { return std::string(kind_.summary); }

  // What `execute` yields.
  types::ToolResult run() const;

 private:
  std::shared_ptr<const std::atomic<bool>> plan_active_;
  PlanModeSwitch kind_;
};

// "EnterPlanMode": refused while plan mode is on.
class EnterPlanModeTool final : public PlanModeSwitchTool {
 public:
  explicit EnterPlanModeTool(std::shared_ptr<const std::atomic<bool>> plan_active);
};

// "ExitPlanMode": refused while plan mode is off.
class ExitPlanModeTool final : public PlanModeSwitchTool {
 public:
  explicit ExitPlanModeTool(std::shared_ptr<const std::atomic<bool>> plan_active);
};

}  // namespace quro::agent
