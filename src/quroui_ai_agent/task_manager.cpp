// The map is split into shards, each behind its own reader-writer lock that
// is held for one lookup, insert or removal only. A conversation's entry is
// a shared once-cell: empty while its agent is being built (or after a
// failed build), then holding the agent for good. Callers keep their own
// reference to the cell, so a build goes on even when a kill removed the
// entry meanwhile.

#include "quroui_ai_agent/task_manager.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "base/logging.h"
#include "base/watch.h"

namespace quroui::ai_agent {
namespace task_manager_impl {

namespace asio = boost::asio;

std::string reason_text(const std::optional<common::AgentKillReason>& reason) {
  return reason ? std::string(common::to_string(*reason)) : std::string("none");
}

base::Task<void> completed() { co_return; }

// Owns the agent while its stop is awaited: the removed entry held the
// last reference the manager had.
base::Task<void> stop_and_wait(AgentInstance agent, std::optional<common::AgentKillReason> reason) {
  auto stopping = agent.kill_and_wait(reason);
  co_await std::move(stopping);
}

// The last of `remaining` stops to end publishes `done`.
struct StopCountdown {
  explicit StopCountdown(std::size_t count, base::WatchPublisher<bool> publisher)
      : remaining(count), done(std::move(publisher)) {}
  std::atomic<std::size_t> remaining;
  base::WatchPublisher<bool> done;
};

base::Task<void> stop_and_count(AgentInstance agent, std::shared_ptr<StopCountdown> countdown) {
  auto stopping = stop_and_wait(std::move(agent), std::nullopt);
  co_await std::move(stopping);
  if (countdown->remaining.fetch_sub(1) == 1) countdown->done.publish(true);
}

bool idle_past(const AgentInstance& agent, std::int64_t now, std::uint64_t idle_limit_ms) {
  return agent.agent_type() == common::AgentType::Acp &&
         agent.status() == common::ConversationStatus::Finished &&
         now - agent.last_activity_at() > static_cast<std::int64_t>(idle_limit_ms);
}

}  // namespace task_manager_impl

namespace tmi = task_manager_impl;

WorkerTaskManagerImpl::WorkerTaskManagerImpl(AgentFactory factory, Clock now)
    : factory_(std::move(factory)), now_(std::move(now)) {}

WorkerTaskManagerImpl::Shard& WorkerTaskManagerImpl::shard_of(
    const std::string& conversation_id) const {
  return shards_[std::hash<std::string>{}(conversation_id) & (kShardCount - 1)];
}

std::shared_ptr<WorkerTaskManagerImpl::Cell> WorkerTaskManagerImpl::open_entry(
    const std::string& conversation_id) {
  Shard& shard = shard_of(conversation_id);
  std::unique_lock lock(shard.mutex);
  auto& cell = shard.cells[conversation_id];
  if (!cell) cell = std::make_shared<Cell>();
  return cell;
}

std::shared_ptr<WorkerTaskManagerImpl::Cell> WorkerTaskManagerImpl::remove_entry(
    const std::string& conversation_id) {
  Shard& shard = shard_of(conversation_id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.cells.find(conversation_id);
  if (it == shard.cells.end()) return nullptr;
  auto cell = std::move(it->second);
  shard.cells.erase(it);
  return cell;
}

bool WorkerTaskManagerImpl::remove_entry_if(const std::string& conversation_id,
                                            const std::shared_ptr<Cell>& cell) {
  Shard& shard = shard_of(conversation_id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.cells.find(conversation_id);
  if (it == shard.cells.end() || it->second != cell) return false;
  shard.cells.erase(it);
  return true;
}

bool WorkerTaskManagerImpl::holds(const std::string& conversation_id,
                                  const std::shared_ptr<Cell>& cell) const {
  Shard& shard = shard_of(conversation_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.cells.find(conversation_id);
  return it != shard.cells.end() && it->second == cell;
}

std::optional<AgentInstance> WorkerTaskManagerImpl::get_task(
    const std::string& conversation_id) const {
  Shard& shard = shard_of(conversation_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.cells.find(conversation_id);
  if (it == shard.cells.end()) return std::nullopt;
  if (const AgentInstance* agent = it->second->get()) return *agent;
  return std::nullopt;
}

base::Task<std::expected<AgentInstance, AgentError>> WorkerTaskManagerImpl::get_or_build_task(
    std::string conversation_id, BuildTaskOptions options) {
  // At most one ended agent is replaced per call: a replacement that ends
  // at once is handed out, and its turn says how it ended.
  for (bool replaced = false;; replaced = true) {
    std::shared_ptr<Cell> cell = open_entry(conversation_id);
    bool built_here = false;
    auto build = [this, &options,
                  &built_here]() -> base::Task<std::expected<AgentInstance, AgentError>> {
      auto building = factory_(std::move(options));
      auto built = co_await std::move(building);
      built_here = built.has_value();
      co_return built;
    };
    auto getting = cell->get_or_init(build);
    auto agent = co_await std::move(getting);
    if (!agent) co_return agent;
    if (!holds(conversation_id, cell)) {
      // The entry was removed while this agent was built or handed out: it
      // is no longer tracked, so nothing else would ever stop it. The
      // remover already stopped an agent that was built before the removal.
      if (built_here) {
        base::log::info(kTaskManagerTarget, "Killing agent task built after its removal",
                        {{"conversation_id", conversation_id}});
        (void)agent->kill(std::nullopt);
      }
      co_return std::unexpected(AgentError::conflict(
          "Agent task for conversation '" + conversation_id + "' was stopped while being built"));
    }
    // The options are still this caller's: only a build takes them.
    const bool ended_between_turns = !built_here && !replaced && agent->ended() &&
                                     agent->status() != common::ConversationStatus::Running;
    if (!ended_between_turns) co_return agent;
    if (remove_entry_if(conversation_id, cell)) {
      base::log::info(kTaskManagerTarget, "Agent task ended between turns; starting it again",
                      {{"conversation_id", conversation_id}});
      auto stopping = tmi::stop_and_wait(*agent, common::AgentKillReason::AgentErrorRecovery);
      co_await std::move(stopping);
    }
  }
}

std::expected<void, AgentError> WorkerTaskManagerImpl::kill(
    const std::string& conversation_id, std::optional<common::AgentKillReason> reason) {
  auto cell = remove_entry(conversation_id);
  if (!cell) return {};
  base::log::info(kTaskManagerTarget, "Killing agent task",
                  {{"conversation_id", conversation_id}, {"reason", tmi::reason_text(reason)}});
  if (const AgentInstance* agent = cell->get()) return agent->kill(reason);
  return {};
}

base::Task<void> WorkerTaskManagerImpl::kill_and_wait(
    const std::string& conversation_id, std::optional<common::AgentKillReason> reason) {
  // Not a coroutine: the removal must happen now, not when (or whether)
  // the returned task is awaited.
  auto cell = remove_entry(conversation_id);
  if (!cell) return tmi::completed();
  base::log::info(kTaskManagerTarget, "Killing agent task (awaitable)",
                  {{"conversation_id", conversation_id}, {"reason", tmi::reason_text(reason)}});
  if (const AgentInstance* agent = cell->get()) return tmi::stop_and_wait(*agent, reason);
  return tmi::completed();
}

base::Task<void> WorkerTaskManagerImpl::kill_if_idle_and_wait(const std::string& conversation_id,
                                                              const AgentInstance& seen,
                                                              std::uint64_t idle_limit_ms) {
  std::shared_ptr<Cell> cell;
  {
    Shard& shard = shard_of(conversation_id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.cells.find(conversation_id);
    if (it == shard.cells.end()) return tmi::completed();
    const AgentInstance* agent = it->second->get();
    if (!agent || !(*agent == seen) || !tmi::idle_past(*agent, now_(), idle_limit_ms)) {
      return tmi::completed();
    }
    cell = std::move(it->second);
    shard.cells.erase(it);
  }
  const auto reason = common::AgentKillReason::IdleTimeout;
  base::log::info(kTaskManagerTarget, "Killing agent task (awaitable)",
                  {{"conversation_id", conversation_id}, {"reason", tmi::reason_text(reason)}});
  return tmi::stop_and_wait(*cell->get(), reason);
}

base::Task<void> WorkerTaskManagerImpl::clear() {
  std::vector<std::string> keys;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [id, cell] : shard.cells) keys.push_back(id);
  }
  std::vector<AgentInstance> stopping;
  for (const auto& id : keys) {
    auto cell = remove_entry(id);
    if (!cell) continue;
    base::log::info(kTaskManagerTarget, "Clearing agent task", {{"conversation_id", id}});
    if (const AgentInstance* agent = cell->get()) stopping.push_back(*agent);
  }
  if (stopping.empty()) co_return;

  // Each stop runs in a task of its own, so that a caller giving up the
  // wait (the shutdown's time limit) does not cut a process stop short.
  auto [publisher, all_stopped] = base::make_watch<bool>();
  auto countdown = std::make_shared<tmi::StopCountdown>(stopping.size(), std::move(publisher));
  auto executor = co_await tmi::asio::this_coro::executor;
  for (auto& agent : stopping) {
    tmi::asio::co_spawn(executor, tmi::stop_and_count(std::move(agent), countdown),
                        tmi::asio::detached);
  }
  countdown.reset();
  auto waiting = all_stopped.wait();
  co_await std::move(waiting);
}

std::size_t WorkerTaskManagerImpl::active_count() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [id, cell] : shard.cells) count += cell->get() != nullptr;
  }
  return count;
}

std::vector<std::string> WorkerTaskManagerImpl::collect_idle(std::uint64_t idle_limit_ms) const {
  const std::int64_t now = now_();
  std::vector<std::string> ids;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [id, cell] : shard.cells) {
      const AgentInstance* agent = cell->get();
      if (agent && tmi::idle_past(*agent, now, idle_limit_ms)) ids.push_back(id);
    }
  }
  return ids;
}

base::Task<void> WorkerTaskManagerImpl::on_conversation_deleted(std::string conversation_id) {
  auto killed = kill(conversation_id, common::AgentKillReason::ConversationDeleted);
  if (!killed) {
    base::log::warn(kTaskManagerTarget,
                    "Failed to kill agent task on conversation delete (non-fatal)",
                    {{"conversation_id", conversation_id}, {"error", killed.error().to_string()}});
  }
  co_return;
}

}  // namespace quroui::ai_agent
