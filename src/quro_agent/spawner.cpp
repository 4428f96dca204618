#include "quro_agent/spawner.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "base/cancellation.h"
#include "base/logging.h"
#include "quro_agent/engine.h"
#include "quro_agent/output.h"
#include "quro_tools/edit.h"
#include "quro_tools/exec_command.h"
#include "quro_tools/glob.h"
#include "quro_tools/grep.h"
#include "quro_tools/read.h"
#include "quro_tools/write.h"

namespace quro::agent {
namespace {

constexpr std::string_view kSpawnerTarget = "quro_agent::spawner";

namespace asio = boost::asio;

// The description of a sub-agent task that ended by an exception.
std::string spawner_join_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "task was cancelled";
    return fmt::format("task failed: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed with an unknown exception";
  }
}

types::SubAgentResult spawner_error_result(std::string name, std::string output) {
  types::SubAgentResult result;
  result.name = std::move(name);
  result.output = std::move(output);
  result.is_error = true;
  return result;
}

// One sub-agent from start to end; owns everything it uses.
base::Task<types::SubAgentResult> spawner_run_one(AgentSpawner spawner,
                                                  types::SubAgentConfig task) {
  config::Config config = sub_agent_config(spawner.config(), task);
  base::log::info(kSpawnerTarget, "sub-agent spawned with workspace cwd",
                  {{"cwd", spawner.cwd().string()}});
  tools::ToolRegistry registry = build_tool_registry({}, spawner.cwd());
  AgentEngine engine =
      AgentEngine::new_with_provider(spawner.provider(), std::move(config), std::move(registry),
                                     std::make_shared<NullSink>(), spawner.cwd());
  auto outcome = co_await engine.run(task.prompt, std::string());
  if (!outcome) {
    co_return spawner_error_result(task.name,
                                   fmt::format("Sub-agent error: {}", outcome.error().message()));
  }
  types::SubAgentResult result;
  result.name = task.name;
  result.output = std::move(outcome->text);
  result.usage = outcome->usage;
  result.turns = outcome->turns;
  co_return result;
}

}  // namespace

config::Config sub_agent_config(config::Config parent, const types::SubAgentConfig& task) {
  parent.max_turns = task.max_turns;
  parent.max_tokens = task.max_tokens;
  if (task.system_prompt) parent.system_prompt = task.system_prompt;
  parent.session.enabled = false;
  parent.tools.auto_approve = true;
  return parent;
}

tools::ToolRegistry build_tool_registry(const std::vector<std::string>& allowed,
                                        const std::filesystem::path& cwd) {
  const auto wanted = [&allowed](std::string_view name) {
    if (allowed.empty()) return true;
    for (const auto& a : allowed) {
      if (a == name) return true;
    }
    return false;
  };
  tools::ToolRegistry registry;
  if (wanted("Read")) registry.register_tool(std::make_shared<tools::ReadTool>(cwd, nullptr));
  if (wanted("Write")) registry.register_tool(std::make_shared<tools::WriteTool>(cwd, nullptr));
  if (wanted("Edit")) registry.register_tool(std::make_shared<tools::EditTool>(cwd, nullptr));
  if (wanted("ExecCommand")) registry.register_tool(std::make_shared<tools::ExecCommandTool>(cwd));
  if (wanted("Grep")) registry.register_tool(std::make_shared<tools::GrepTool>(cwd));
  if (wanted("Glob")) registry.register_tool(std::make_shared<tools::GlobTool>(cwd));
  return registry;
}

base::Task<types::SubAgentResult> AgentSpawner::spawn_one(types::SubAgentConfig task) && {
  return spawner_run_one(std::move(*this), std::move(task));
}

base::Task<std::vector<types::SubAgentResult>> AgentSpawner::spawn_parallel(
    std::vector<types::SubAgentConfig> tasks) const {
  std::vector<types::SubAgentResult> results;
  if (tasks.empty()) co_return results;

  // Every copy is taken before the first suspension: `this` is not touched
  // afterwards.
  std::vector<AgentSpawner> copies;
  copies.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) copies.push_back(clone_for_spawn());

  // The children run as one parallel group, so that cancelling this
  // coroutine reaches each of them; the group completes only once every
  // child has ended. Each child has a strand of its own on the awaiting
  // coroutine's executor: the children run in parallel, and a cancellation
  // reaches each one where it runs.
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(asio::make_strand(executor),
                                     std::move(copies.front()).spawn_one(types::SubAgentConfig{}),
                                     asio::deferred));
  std::vector<Op> children;
  children.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    children.push_back(asio::co_spawn(asio::make_strand(executor),
                                      std::move(copies[i]).spawn_one(tasks[i]), asio::deferred));
  }
  auto [order, failures, outcomes] =
      co_await asio::experimental::make_parallel_group(std::move(children))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;

  co_await base::throw_if_cancelled();

  results.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (failures[i]) {
      results.push_back(spawner_error_result(
          "unknown", fmt::format("Task join error: {}", spawner_join_failure(failures[i]))));
    } else {
      results.push_back(std::move(outcomes[i]));
    }
  }
  co_return results;
}

}  // namespace quro::agent
