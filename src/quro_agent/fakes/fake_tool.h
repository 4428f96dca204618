// Test support: a tool whose name, category, concurrency flag, answer and
// context change a test chooses; it counts its calls and remembers inputs.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quro_tools/tool.h"

namespace quro::agent::fakes {

class FakeTool final : public tools::Tool {
 public:
  FakeTool(std::string name, types::ToolCategory category, bool concurrency_safe = false,
           types::ToolResult answer = types::ToolResult::ok("ok"))
      : name_(std::move(name)),
        category_(category),
        safe_(concurrency_safe),
        answer_(std::move(answer)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return "Fake tool " + name_ + "."; }
  base::Json input_schema() const override {
    return base::Json{{"type", "object"}, {"properties", base::Json::object()}};
  }
  bool is_concurrency_safe(const base::Json&) const override { return safe_; }
  base::Task<types::ToolResult> execute(base::Json input) const override {
    ++calls_;
    {
      std::lock_guard lock(mutex_);
      inputs_.push_back(std::move(input));
    }
    co_return answer_;
  }
  std::optional<types::ContextModifier> context_modifier_for(const base::Json&) const override {
    return modifier_;
  }
  types::ToolCategory category() const override { return category_; }

  void set_modifier(types::ContextModifier modifier) { modifier_ = std::move(modifier); }
  int calls() const { return calls_; }
  std::vector<base::Json> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  std::string name_;
  types::ToolCategory category_;
  bool safe_;
  types::ToolResult answer_;
  std::optional<types::ContextModifier> modifier_;
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mutex_;
  mutable std::vector<base::Json> inputs_;
};

}  // namespace quro::agent::fakes
