// Runs the tool calls of one model reply and gives back one result block
// and one optional context change per call, or none when the user aborted.
//
// Two executors, one per way of allowing a call:
// - execute_tool_calls (no approval manager): each call is confirmed through
//   the terminal confirmer, and runs of consecutive concurrency-safe calls
//   run at the same time as child coroutines of the calling one;
// - execute_tool_calls_with_approval: calls run strictly one after the
//   other, each after its approval, and every step is reported as a protocol
//   event.
//
// Both run on the caller's executor. Cancelling the awaiting coroutine
// stops the running calls (and an approval wait) and ends the executor with
// operation_aborted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quro_agent/confirm.h"
#include "quro_compact/level.h"
#include "quro_config/hooks.h"
#include "quro_protocol/approval.h"
#include "quro_protocol/events.h"
#include "quro_tools/registry.h"
#include "quro_types/message.h"
#include "quro_types/types.h"

namespace quro::agent {

// Consecutive calls that run together (`concurrent`) or one call that runs
// alone. The pointers refer into the blocks given to `partition`.
struct Batch {
  std::vector<const types::ToolUseBlock*> calls;
  bool concurrent = false;
};

// Groups the reply's tool calls in order, skipping other blocks: a run of
// concurrency-safe calls shares one concurrent batch; every other call
// (unsafe, or naming no registered tool) is a batch of its own.
std::vector<Batch> partition(const tools::ToolRegistry& registry,
                             const std::vector<types::ContentBlock>& blocks);

struct BatchResults {
  std::vector<types::ToolResultBlock> results;
  std::vector<std::optional<types::ContextModifier>> modifiers;
};

// The plain path. Every call of a batch is confirmed before any of them
// runs; denials give "Tool execution denied by user" results, which come
// first inside a concurrent batch; a quit answer gives none (everything
// gathered so far is dropped). A successful single call of the Skill tool
// merges its hooks into `hooks` before the next call. A null confirmer asks
// nobody and denies every call that would ask.
//
// nullopt = the user aborted. References must stay valid until the task ends
// (the turn loop awaits at once).
base::Task<std::optional<BatchResults>> execute_tool_calls(
    const std::vector<types::ContentBlock>& calls, const tools::ToolRegistry& registry,
    config::HookEngine* hooks, std::shared_ptr<ToolConfirmer> confirmer,
    compact::CompactionLevel level, bool toon);

// The approval path. A call runs without asking when `auto_approve` is on,
// when its name is in `allowed_tools`, or when the manager auto-approves its
// category (unregistered names count as exec); otherwise the manager is
// asked and the answer awaited without a time limit. A denial gives
// "Tool denied: <reason>"; a request that closes unanswered (replaced by a
// newer one under the same call id) aborts with nullopt. Events go to
// `writer` (may be null); failed emits are ignored.
base::Task<std::optional<BatchResults>> execute_tool_calls_with_approval(
    const std::vector<types::ContentBlock>& calls, const tools::ToolRegistry& registry,
    config::HookEngine* hooks, std::string msg_id, std::vector<std::string> allowed_tools,
    std::shared_ptr<protocol::ToolApprovalManager> manager,
    std::shared_ptr<protocol::ProtocolEmitter> writer, bool auto_approve,
    compact::CompactionLevel level, bool toon);

}  // namespace quro::agent
