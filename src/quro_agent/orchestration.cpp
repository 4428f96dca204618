#include "quro_agent/orchestration.h"

#include <fmt/format.h>

#include <algorithm>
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
#include <variant>

#include "base/cancellation.h"
#include "base/logging.h"
#include "quro_agent/tool_call.h"

namespace quro::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOrchestrationTarget = "quro_agent::orchestration";

bool orchestration_is_safe(const tools::ToolRegistry& registry, const types::ToolUseBlock& call) {
  auto tool = registry.get(call.name);
  return tool && tool->is_concurrency_safe(call.input);
}

void orchestration_append(BatchResults& out, ToolCallOutcome outcome) {
  out.results.push_back(std::move(outcome.result));
  out.modifiers.push_back(std::move(outcome.modifier));
}

void orchestration_append_denial(BatchResults& out, types::ToolResultBlock denial) {
  out.results.push_back(std::move(denial));
  out.modifiers.emplace_back(std::nullopt);
}

// Runs the kept calls of a concurrent batch as child coroutines on the
// caller's executor and waits for all of them. The parallel group hands the
// caller's cancellation on to every child; a child that ended by throwing
// (a cancelled wait) rethrows here.
base::Task<std::vector<ToolCallOutcome>> orchestration_run_together(
    const tools::ToolRegistry& registry, std::vector<const types::ToolUseBlock*> calls,
    const config::HookEngine* hooks, compact::CompactionLevel level, bool toon) {
  std::vector<ToolCallOutcome> outcomes;
  if (calls.size() == 1) {
    ToolCallOutcome only = co_await execute_single(registry, *calls.front(), hooks, level, toon);
    outcomes.push_back(std::move(only));
    co_return outcomes;
  }
  // The calls share one strand: they take turns on one thread at a time,
  // and the group's cancellation reaches each where it runs, whatever
  // executor the turn itself is on.
  auto executor = asio::make_strand(co_await asio::this_coro::executor);
  using Op = decltype(asio::co_spawn(
      executor, execute_single(registry, types::ToolUseBlock{}, hooks, level, toon),
      asio::deferred));
  std::vector<Op> ops;
  ops.reserve(calls.size());
  for (const types::ToolUseBlock* call : calls) {
    ops.push_back(asio::co_spawn(executor, execute_single(registry, *call, hooks, level, toon),
                                 asio::deferred));
  }
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  co_await base::throw_if_cancelled();
  // Results are indexed by call, whatever order the calls finished in.
  outcomes = std::move(results);
  co_return outcomes;
}

base::Task<void> orchestration_emit(std::shared_ptr<protocol::ProtocolEmitter> writer,
                                    protocol::ProtocolEvent event) {
  if (!writer) co_return;
  auto sent = co_await writer->emit(std::move(event));
  if (!sent) {
    base::log::debug(kOrchestrationTarget, "protocol event not delivered",
                     {{"error", sent.error()}});
  }
}

}  // namespace

std::vector<Batch> partition(const tools::ToolRegistry& registry,
                             const std::vector<types::ContentBlock>& blocks) {
  std::vector<Batch> batches;
  for (const auto& block : blocks) {
    const auto* call = std::get_if<types::ToolUseBlock>(&block);
    if (!call) continue;
    const bool safe = orchestration_is_safe(registry, *call);
    if (safe && !batches.empty() && batches.back().concurrent) {
      batches.back().calls.push_back(call);
    } else {
      batches.push_back(Batch{{call}, safe});
    }
  }
  return batches;
}

base::Task<std::optional<BatchResults>> execute_tool_calls(
    const std::vector<types::ContentBlock>& calls, const tools::ToolRegistry& registry,
    config::HookEngine* hooks, std::shared_ptr<ToolConfirmer> confirmer,
    compact::CompactionLevel level, bool toon) {
  if (!confirmer) confirmer = std::make_shared<ToolConfirmer>(false, std::vector<std::string>{});
  BatchResults out;
  const std::vector<Batch> batches = partition(registry, calls);
  for (const Batch& batch : batches) {
    // Every question of a batch is asked before any of its calls starts;
    // denials are results at once.
    std::vector<const types::ToolUseBlock*> kept;
    for (const types::ToolUseBlock* call : batch.calls) {
      ConfirmOutcome decision = confirm_call(*confirmer, *call);
      if (std::holds_alternative<ConfirmQuit>(decision)) co_return std::nullopt;
      if (auto* denied = std::get_if<ConfirmDenied>(&decision)) {
        orchestration_append_denial(out, std::move(denied->result));
      } else {
        kept.push_back(call);
      }
    }
    if (kept.empty()) continue;

    if (batch.concurrent) {
      std::vector<ToolCallOutcome> outcomes =
          co_await orchestration_run_together(registry, std::move(kept), hooks, level, toon);
      for (auto& outcome : outcomes) orchestration_append(out, std::move(outcome));
      continue;
    }
    // A batch of one call; the Skill tool only ever runs this way, so its
    // hooks are merged between calls, never while others run.
    const types::ToolUseBlock& call = *kept.front();
    ToolCallOutcome outcome = co_await execute_single(registry, call, hooks, level, toon);
    if (!outcome.result.is_error) maybe_merge_skill_hooks(registry, call, hooks);
    orchestration_append(out, std::move(outcome));
  }
  co_return out;
}

base::Task<std::optional<BatchResults>> execute_tool_calls_with_approval(
    const std::vector<types::ContentBlock>& calls, const tools::ToolRegistry& registry,
    config::HookEngine* hooks, std::string msg_id, std::vector<std::string> allowed_tools,
    std::shared_ptr<protocol::ToolApprovalManager> manager,
    std::shared_ptr<protocol::ProtocolEmitter> writer, bool auto_approve,
    compact::CompactionLevel level, bool toon) {
  BatchResults out;
  for (const auto& block : calls) {
    const auto* call = std::get_if<types::ToolUseBlock>(&block);
    if (!call) continue;

    const std::shared_ptr<tools::Tool> tool = registry.get(call->name);
    const types::ToolCategory category = tool ? tool->category() : types::ToolCategory::Exec;
    const bool needs_approval =
        !auto_approve &&
        std::find(allowed_tools.begin(), allowed_tools.end(), call->name) == allowed_tools.end() &&
        !(manager && manager->is_auto_approved(types::to_string(category)));

    if (needs_approval) {
      if (!manager) {
        // Nobody could answer: refuse the call rather than wait forever.
        base::log::warn(kOrchestrationTarget, "tool call needs approval but no manager is set",
                        {{"tool", call->name}, {"call_id", call->id}});
        orchestration_append_denial(
            out, types::ToolResultBlock{call->id, "Tool denied: no approval manager", true});
        continue;
      }
      // The request is registered before it is announced, so that an answer
      // given as soon as the announcement arrives is not lost.
      protocol::ApprovalWaiter waiter = manager->request_approval(call->id, category);
      std::string description = tool ? tool->describe(call->input) : std::string();
      protocol::ProtocolEvent requested = protocol::ToolApprovalRequested{
          msg_id, call->id, call->name, std::move(description), call->input, category};
      co_await orchestration_emit(writer, std::move(requested));
      std::optional<protocol::ToolApprovalResult> answer = co_await waiter.wait();
      if (!answer) co_return std::nullopt;
      if (!answer->is_approved()) {
        protocol::ProtocolEvent cancelled =
            protocol::ToolCancelled{msg_id, call->id, answer->reason};
        co_await orchestration_emit(writer, std::move(cancelled));
        orchestration_append_denial(
            out,
            types::ToolResultBlock{call->id, fmt::format("Tool denied: {}", answer->reason), true});
        continue;
      }
    }

    protocol::ProtocolEvent running = protocol::ToolRunning{msg_id, call->id, call->name};
    co_await orchestration_emit(writer, std::move(running));
    ToolCallOutcome outcome = co_await execute_single(registry, *call, hooks, level, toon);
    protocol::ProtocolEvent completed = protocol::ToolCompleted{
        msg_id, call->id, call->name, outcome.result.content, outcome.result.is_error};
    co_await orchestration_emit(writer, std::move(completed));
    if (!outcome.result.is_error) maybe_merge_skill_hooks(registry, *call, hooks);
    orchestration_append(out, std::move(outcome));
  }
  co_return out;
}

}  // namespace quro::agent
