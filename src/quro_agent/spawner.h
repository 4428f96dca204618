// Sub-agents: complete, separate engines that each run one task as one user
// turn, with their own conversation, the six basic tools, fixed limits and
// no output to the user. The Spawn tool (spawn_tool.h) hands a model's tasks
// to the engine's spawner; their final answers come back as one tool result.
//
// The spawner is immutable after the bootstrap built it; every sub-agent
// works on its own copy of the configuration and shares only the provider
// and the working directory with its siblings and its parent.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "quro_config/config.h"
#include "quro_providers/provider.h"
#include "quro_tools/registry.h"
#include "quro_types/spawner.h"

namespace quro::agent {

// The sub-agent tasks one Spawn call may run.
inline constexpr std::size_t kMaxSubAgents = 5;

class AgentSpawner {
 public:
  // `config` is the parent's, carrying its assembled system prompt.
  AgentSpawner(config::Config config, std::filesystem::path cwd,
               std::shared_ptr<const providers::LlmProvider> provider)
      : config_(std::move(config)), cwd_(std::move(cwd)), provider_(std::move(provider)) {}

  // An independent spawner: a full copy of the configuration and the
  // working directory, the same provider.
  AgentSpawner clone_for_spawn() const { return *this; }

  // Runs every task at once, each as a sub-agent of its own on the awaiting
  // coroutine's executor, and gives one result per task in task order,
  // whatever order they finish in. Every task is started before any is
  // awaited. A sub-agent that ends abnormally (an exception escaping it)
  // gives the result named "unknown" with "Task join error: {}".
  //
  // Cancelling the awaiting coroutine cancels every sub-agent (and whatever
  // it is waiting for: a provider stream, a tool call); the call then ends
  // with operation_aborted once all of them have stopped, and nothing of
  // theirs keeps running.
  base::Task<std::vector<types::SubAgentResult>> spawn_parallel(
      std::vector<types::SubAgentConfig> tasks) const;

  // Runs one sub-agent to its end on this spawner (which it consumes). A
  // failed turn becomes a result with `is_error` set and "Sub-agent error:
  // {}"; only cancellation escapes.
  base::Task<types::SubAgentResult> spawn_one(types::SubAgentConfig task) &&;

  const config::Config& config() const { return config_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  const std::shared_ptr<const providers::LlmProvider>& provider() const { return provider_; }

 private:
  config::Config config_;
  std::filesystem::path cwd_;
  std::shared_ptr<const providers::LlmProvider> provider_;
};

// The configuration a sub-agent runs with: the parent's, with the task's
// turn and token limits, the task's system prompt when it has one, sessions
// off and every tool call auto-approved.
config::Config sub_agent_config(config::Config parent, const types::SubAgentConfig& task);

// Read, Write, Edit (without a file cache), ExecCommand, Grep and Glob in
// this order, all working in `cwd`. A non-empty `allowed` keeps only the
// tools it names (exact names), still in that order.
tools::ToolRegistry build_tool_registry(const std::vector<std::string>& allowed,
                                        const std::filesystem::path& cwd);

}  // namespace quro::agent
