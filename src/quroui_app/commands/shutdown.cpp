#include "quroui_app/commands/shutdown.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"

namespace pellixcore::commands {
namespace {

constexpr std::string_view kShutdownTarget = "pellixcore::commands::cmd_server";
constexpr std::chrono::milliseconds kPollPeriod{10};

base::Task<void> sleep_for(std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Stops every agent task within `limit`; the turns they fed then see their
// streams end.
base::Task<void> stop_agent_tasks(std::shared_ptr<IShutdownAgentTasks> agent_tasks,
                                  std::chrono::milliseconds limit) {
  if (!agent_tasks) co_return;
  const std::size_t active_tasks = agent_tasks->active_count();
  // The clear runs on its own; a clear that ignores cancellation must not
  // hold the shutdown, so the wait polls its completion against the limit
  // and, past it, leaves the clear behind.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      [](std::shared_ptr<IShutdownAgentTasks> tasks,
         std::shared_ptr<std::atomic<bool>> flag) -> base::Task<void> {
        co_await tasks->clear();
        flag->store(true);
      }(agent_tasks, done),
      boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(kPollPeriod);
  }
  if (done->load()) {
    base::log::info(kShutdownTarget, "worker task manager shutdown completed",
                    {{"active_task_count", active_tasks}});
  } else {
    base::log::warn(kShutdownTarget, "worker task manager shutdown timed out",
                    {{"active_task_count", active_tasks}});
  }
}

// Waits, within `limit`, until none of the `running` turns (those running
// when the gate closed) runs any more: a turn whose agent stopped
// writes the answer it streamed and then ends. Until then the database must
// stay open.
base::Task<void> wait_for_turns(const IShutdownTurnGate& gate, std::size_t running,
                                std::chrono::milliseconds limit) {
  if (running == 0 && gate.active_turn_count() == 0) co_return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (gate.active_turn_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(kPollPeriod);
  }
  const std::size_t left = gate.active_turn_count();
  if (left == 0) {
    base::log::info(kShutdownTarget, "conversation turns ended at shutdown",
                    {{"turn_count", running}});
  } else {
    base::log::warn(kShutdownTarget, "conversation turns still running at shutdown",
                    {{"active_turn_count", left}});
  }
}

}  // namespace

base::Task<void> stop_conversations_and_agents(ShutdownParticipants participants,
                                               std::chrono::milliseconds limit) {
  // First: a preview's watch process would outlive the server otherwise.
  if (participants.previews) {
    std::size_t closed = participants.previews->close_all();
    base::log::info(kShutdownTarget, "office previews closed", {{"session_count", closed}});
  }
  std::size_t active_turns = 0;
  if (participants.turn_gate) {
    active_turns = participants.turn_gate->mark_shutting_down();
    base::log::info(kShutdownTarget, "conversation runtime shutdown prepared",
                    {{"reason", "graceful_shutdown"}, {"active_turn_count", active_turns}});
  }
  co_await stop_agent_tasks(participants.agent_tasks, limit);
  if (participants.turn_gate) {
    co_await wait_for_turns(*participants.turn_gate, active_turns, limit);
  }
}

}  // namespace pellixcore::commands
