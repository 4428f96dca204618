#include "quro_agent/spawn_tool.h"

#include <fmt/format.h>

#include "quro_tools/input.h"

namespace quro::agent {
namespace {

constexpr std::string_view kSpawnToolDescription =
    "Spawn one or more sub-agents to handle tasks in parallel. Each sub-agent has its own "
    "conversation context and tool access.\n\n"
    "- Maximum 5 sub-agents per call.\n"
    "- Each sub-agent runs up to 200 conversation turns with a 4096 token output limit.\n"
    "- Use for independent, parallelizable tasks (e.g., searching different modules, running "
    "separate analyses).\n"
    "- Do NOT use for tasks that need shared state or sequential coordination.";

// The limits every sub-agent of a Spawn call runs with.
constexpr std::uint64_t kSpawnMaxTurns = 200;
constexpr std::uint32_t kSpawnMaxTokens = 4096;

constexpr std::size_t kSpawnDescribeBytes = 80;

}  // namespace

std::string SpawnTool::description() const { return std::string(kSpawnToolDescription); }

base::Json SpawnTool::input_schema() const {
  base::Json item =
      tools::tool_schema({{"name", "string", "Short descriptive name for the task"},
                          {"prompt", "string", "The task description / prompt for the sub-agent"}},
                         {"name", "prompt"});
  base::Json tasks = {{"type", "array"},
                      {"description", "List of tasks for sub-agents to execute in parallel"},
                      {"items", std::move(item)}};
  return {
      {"type", "object"}, {"properties", {{"tasks", std::move(tasks)}}}, {"required", {"tasks"}}};
}

types::ToolResult format_spawn_results(const std::vector<types::SubAgentResult>& results) {
  std::string content;
  bool all_failed = true;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (i > 0) content += "\n\n---\n\n";
    content += fmt::format("## {} [{}]\n{}\n[turns: {} | tokens: {} in / {} out]", r.name,
                           r.is_error ? "ERROR" : "OK", r.output, r.turns, r.usage.input_tokens,
                           r.usage.output_tokens);
    if (!r.is_error) all_failed = false;
  }
  return types::ToolResult{std::move(content), all_failed};
}

base::Task<types::ToolResult> SpawnTool::execute(base::Json input) const {
  const auto found = input.find("tasks");
  if (found == input.end() || !found->is_array()) {
    co_return types::ToolResult::error("Missing or invalid 'tasks' array");
  }
  std::vector<types::SubAgentConfig> tasks;
  tasks.reserve(found->size());
  for (const auto& element : *found) {
    const std::string* name = tools::input_text(element, "name");
    if (name == nullptr) co_return types::ToolResult::error("Each task must have a 'name' string");
    const std::string* prompt = tools::input_text(element, "prompt");
    if (prompt == nullptr) {
      co_return types::ToolResult::error("Each task must have a 'prompt' string");
    }
    types::SubAgentConfig task;
    task.name = *name;
    task.prompt = *prompt;
    task.max_turns = kSpawnMaxTurns;
    task.max_tokens = kSpawnMaxTokens;
    tasks.push_back(std::move(task));
  }
  if (tasks.empty()) co_return types::ToolResult::error("No tasks provided");
  if (tasks.size() > kMaxSubAgents) {
    co_return types::ToolResult::error(
        fmt::format("Too many sub-agents: {} (max {})", tasks.size(), kMaxSubAgents));
  }

  // The spawner is shared and outlives the call; the tasks are handed over.
  std::shared_ptr<const AgentSpawner> spawner = spawner_;
  auto results = co_await spawner->spawn_parallel(std::move(tasks));
  co_return format_spawn_results(results);
}

std::string SpawnTool::describe(const base::Json& input) const {
  const std::string* task = tools::input_text(input, "task");
  if (task == nullptr) return "Spawn: sub-agent";
  return "Spawn: " + tools::truncate_utf8(*task, kSpawnDescribeBytes);
}

}  // namespace quro::agent
