// The tool "Spawn": hands up to five independent tasks to sub-agents that
// run at the same time, and answers with each one's final text in task order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_agent/spawner.h"
#include "quro_tools/tool.h"
#include "quro_types/spawner.h"
#include "quro_types/types.h"

namespace quro::agent {

class SpawnTool final : public tools::Tool {
 public:
  explicit SpawnTool(std::shared_ptr<const AgentSpawner> spawner) : spawner_(std::move(spawner)) {}

  std::string name() const override { return "Spawn"; }
  std::string description() const override;
  base::Json input_schema() const override;
  bool is_concurrency_safe(const base::Json&) const override { return false; }
  // Checks the tasks (nothing starts when one is malformed or there are too
  // many), runs them through the spawner and joins their sections. An error
  // only when every sub-agent failed. Cancelling the call cancels the
  // sub-agents.
  base::Task<types::ToolResult> execute(base::Json input) const override;
  types::ToolCategory category() const override { return types::ToolCategory::Exec; }
  bool is_deferred() const override { return true; }
  // "Spawn: " and the input's "task" text cut to 80 bytes, or "Spawn:
  // sub-agent".
  std::string describe(const base::Json& input) const override;

 private:
  std::shared_ptr<const AgentSpawner> spawner_;
};

// The tool result of finished sub-agents: one section per result,
// "## {name} [OK|ERROR]\n{output}\n[turns: {} | tokens: {} in / {} out]",
// joined by "\n\n---\n\n"; an error only when every result is one.
types::ToolResult format_spawn_results(const std::vector<types::SubAgentResult>& results);

}  // namespace quro::agent
