// The registry of running agents: at most one per conversation, built on
// first use through the agent factory, handed out as AgentInstance copies
// and stopped on request, on conversation deletion, when idle and at
// shutdown. Conversation, team, scheduled-job and chat-channel code reach
// agents only through it.
//
//   auto manager = std::make_shared<WorkerTaskManagerImpl>(factory);
//   auto agent = co_await manager->get_or_build_task(id, std::move(options));
//   if (!agent) co_return std::unexpected(agent.error());   // this caller's failure only
//   manager->kill(id, common::AgentKillReason::TeamDeleted);
//
// No map lock is ever held across an await or a factory call: builds of
// different conversations run side by side and never hold up a lookup.
// Builds of one conversation are serialised: the factory runs at most once
// at a time for it, and once one build succeeded every caller gets that
// agent. An entry is removed before its agent is told to stop, so a
// stopping agent is never handed out again.
//
// Log events go to the target "quroui_ai_agent::task_manager".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/once_cell.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/error.h"
#include "quroui_common/enums.h"
#include "quroui_common/hooks.h"
#include "quroui_common/timestamp.h"

namespace quroui::ai_agent {

inline constexpr std::string_view kTaskManagerTarget = "quroui_ai_agent::task_manager";

class IWorkerTaskManager {
 public:
  virtual ~IWorkerTaskManager() = default;

  // A copy of the conversation's built agent; absent when there is none or
  // its build has not succeeded yet. Never builds, never waits.
  virtual std::optional<AgentInstance> get_task(const std::string& conversation_id) const = 0;

  // The conversation's agent, built with `options` when it has none. A
  // caller that finds an agent already built drops its options. A failed
  // build is this caller's error only; the next caller builds again with
  // its own options. An agent whose entry was removed (killed) while it
  // was being built is stopped at once and the caller gets a Conflict.
  // An agent found built whose process or connection ended between turns
  // (AgentInstance::ended, not running a turn) is removed and stopped, and
  // a new one is built with `options`: the message that finds an agent
  // dead starts it again, as the first message of a conversation does.
  virtual base::Task<std::expected<AgentInstance, AgentError>> get_or_build_task(
      std::string conversation_id, BuildTaskOptions options) = 0;

  // Removes the conversation's entry and starts stopping its agent (if one
  // was built) with `reason`. An unknown conversation succeeds.
  virtual std::expected<void, AgentError> kill(const std::string& conversation_id,
                                               std::optional<common::AgentKillReason> reason) = 0;

  // Removes the entry at the call, before anything is awaited; the task
  // completes once the agent has stopped (at once when there was none).
  virtual base::Task<void> kill_and_wait(const std::string& conversation_id,
                                         std::optional<common::AgentKillReason> reason) = 0;

  // Removes the entry at the call only if it still holds `seen`, that
  // agent's last turn has finished and its last activity lies more than
  // `idle_limit_ms` back; then stops it with IdleTimeout and completes
  // once it is gone. Otherwise leaves everything as it is. This is the
  // idle scanner's stop: a turn begun after the scan spares the agent.
  virtual base::Task<void> kill_if_idle_and_wait(const std::string& conversation_id,
                                                 const AgentInstance& seen,
                                                 std::uint64_t idle_limit_ms) = 0;

  // Removes every entry and stops every built agent (no reason), all at
  // once; completes when all have stopped. A caller that gives up waiting
  // leaves the stops running to their end. Sets no time limit itself.
  virtual base::Task<void> clear() = 0;

  // The number of built agents.
  virtual std::size_t active_count() const = 0;

  // The conversations whose agent is an ACP agent whose last turn has
  // finished and whose last activity lies more than `idle_limit_ms` back
  // (strictly). Agents that never ran a turn, agents in a turn and engine
  // agents are never listed. Nothing is removed.
  virtual std::vector<std::string> collect_idle(std::uint64_t idle_limit_ms) const = 0;
};

// Builds a conversation's agent from its options.
using AgentFactory =
    std::function<base::Task<std::expected<AgentInstance, AgentError>>(BuildTaskOptions)>;

// The task manager of the running backend; also the conversation-delete
// hook that stops a deleted conversation's agent (ConversationDeleted;
// a failure is only logged). Its `active_count` and `clear` are what the
// server's shutdown expects of its agent tasks.
class WorkerTaskManagerImpl final : public IWorkerTaskManager, public common::OnConversationDelete {
 public:
  // Milliseconds on the clock of AgentRuntime::last_activity_at (the
  // monotonic one); tests pin it.
  using Clock = std::function<std::int64_t()>;

  explicit WorkerTaskManagerImpl(AgentFactory factory, Clock now = common::steady_ms);

  std::optional<AgentInstance> get_task(const std::string& conversation_id) const override;
  base::Task<std::expected<AgentInstance, AgentError>> get_or_build_task(
      std::string conversation_id, BuildTaskOptions options) override;
  std::expected<void, AgentError> kill(const std::string& conversation_id,
                                       std::optional<common::AgentKillReason> reason) override;
  base::Task<void> kill_and_wait(const std::string& conversation_id,
                                 std::optional<common::AgentKillReason> reason) override;
  base::Task<void> kill_if_idle_and_wait(const std::string& conversation_id,
                                         const AgentInstance& seen,
                                         std::uint64_t idle_limit_ms) override;
  base::Task<void> clear() override;
  std::size_t active_count() const override;
  std::vector<std::string> collect_idle(std::uint64_t idle_limit_ms) const override;

  base::Task<void> on_conversation_deleted(std::string conversation_id) override;

 private:
  using Cell = base::AsyncOnceCell<AgentInstance>;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Cell>> cells;
  };
  static constexpr std::size_t kShardCount = 16;  // a power of two

  Shard& shard_of(const std::string& conversation_id) const;
  // The entry's cell, inserted empty when there is none.
  std::shared_ptr<Cell> open_entry(const std::string& conversation_id);
  // The removed entry's cell; null when there was none.
  std::shared_ptr<Cell> remove_entry(const std::string& conversation_id);
  // Removes the entry only while it is `cell`; whether it did.
  bool remove_entry_if(const std::string& conversation_id, const std::shared_ptr<Cell>& cell);
  bool holds(const std::string& conversation_id, const std::shared_ptr<Cell>& cell) const;

  mutable std::array<Shard, kShardCount> shards_;
  const AgentFactory factory_;
  const Clock now_;
};

}  // namespace quroui::ai_agent
