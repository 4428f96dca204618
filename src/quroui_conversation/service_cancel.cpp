// Cancelling a running turn: the conversation is marked cancelling, its
// agent is asked to stop, and the turn then ends the ordinary way (its
// claim release removes the mark). An ACP agent is a process of its own
// that may never react; a watchdog looks again after the drain limit and
// kills an agent whose turn is still claimed and still being cancelled.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/within.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {
namespace {
namespace service_cancel_impl {

void log_turn_mismatch(const std::string& conversation_id, const std::string& requested,
                       const std::optional<std::string>& active) {
  if (active) {
    base::log::info(kServiceTarget, "cancel ignored because turn id mismatched",
                    {{"conversation_id", conversation_id},
                     {"requested_turn_id", requested},
                     {"active_turn_id", *active}});
  } else {
    base::log::info(kServiceTarget, "cancel ignored because turn id mismatched",
                    {{"conversation_id", conversation_id}, {"requested_turn_id", requested}});
  }
}

// The agent to ask to cancel, with the conversation now marked cancelling;
// none, after its log line, when `turn_id` is not the claimed turn (nothing
// is marked then) or the conversation has no agent in `task_manager` yet.
std::optional<ai_agent::AgentInstance> mark_and_find_agent(
    ConversationRuntimeStateService& state, const ai_agent::IWorkerTaskManager* task_manager,
    const std::string& conversation_id, const std::string& turn_id) {
  const std::optional<std::string> active = state.active_turn_id_for(conversation_id);
  if (active != turn_id) {
    log_turn_mismatch(conversation_id, turn_id, active);
    return std::nullopt;
  }
  // Our own rule: the test of the turn and the mark are one step, so a
  // turn that ended since the check above is answered like any turn that
  // is not the claimed one, and leaves no mark behind.
  const CancellingMark mark = state.mark_cancelling_if_turn(conversation_id, turn_id);
  if (!mark.marked) {
    log_turn_mismatch(conversation_id, turn_id, mark.active_turn_id);
    return std::nullopt;
  }
  auto agent = task_manager ? task_manager->get_task(conversation_id) : std::nullopt;
  // The turn may have ended during the lookup: its release took the mark
  // with it, and its agent has nothing of this turn left to stop.
  if (const auto now = state.active_turn_id_for(conversation_id);
      now != turn_id || !state.is_cancelling(conversation_id)) {
    log_turn_mismatch(conversation_id, turn_id, now);
    return std::nullopt;
  }
  if (!agent) {
    // The turn is still getting its agent (options, build, warm-up). The
    // mark stays: the turn sees it once the agent is ready and ends
    // without sending its prompt; its release removes the mark.
    base::log::info(kServiceTarget,
                    "No active agent to cancel yet; the turn ends before its prompt",
                    {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    return std::nullopt;
  }
  return agent;
}

// Runs once, `delay` after an ACP agent accepted a cancel of `turn_id`.
// Holds no claim and never touches the mark: a turn that ended meanwhile
// released both, and a turn claimed since has another id.
base::Task<void> cancel_watchdog(std::shared_ptr<ConversationRuntimeStateService> state,
                                 std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                 std::string conversation_id, std::string turn_id,
                                 std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  if (state->active_turn_id_for(conversation_id) != turn_id) co_return;
  if (!state->is_cancelling(conversation_id)) co_return;
  base::log::warn(
      kServiceTarget, "ACP cancel did not drain before timeout; killing task",
      {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"timeout_ms", delay.count()}});
  auto killing =
      task_manager->kill_and_wait(conversation_id, common::AgentKillReason::UserCancelTimeout);
  co_await std::move(killing);
}

}  // namespace service_cancel_impl
}  // namespace

base::Task<ConversationResult<api_types::ConversationRuntimeSummary>> ConversationService::cancel(
    std::string user_id, std::string conversation_id, std::string turn_id,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
    std::chrono::milliseconds drain_limit) const {
  using namespace service_cancel_impl;
  using Result = ConversationResult<api_types::ConversationRuntimeSummary>;
  auto loading = owned_row(conversation_id, user_id);
  auto row = co_await std::move(loading);
  if (!row) co_return Result(std::unexpected(std::move(row.error())));

  std::optional<ai_agent::AgentInstance> agent =
      mark_and_find_agent(*runtime_state_, task_manager.get(), conversation_id, turn_id);
  if (agent) {
    // Our own rule: an agent that does not answer within the drain limit
    // is counted as having taken the request; the watchdog below deals
    // with a turn that still does not end.
    auto cancelling = base::within(agent->cancel(), drain_limit);
    auto answer = co_await std::move(cancelling);
    if (answer && !*answer) {
      runtime_state_->clear_cancelling(conversation_id);
      const ai_agent::AgentError& error = answer->error();
      base::log::warn(kServiceTarget, "Failed to cancel agent",
                      {{"conversation_id", conversation_id},
                       {"turn_id", turn_id},
                       {"error", error.to_string()}});
      co_return Result(std::unexpected(ConversationError::from_agent(error)));
    }
    if (!answer) {
      base::log::warn(kServiceTarget, "Agent did not answer the cancel in time; counted as taken",
                      {{"conversation_id", conversation_id},
                       {"turn_id", turn_id},
                       {"timeout_ms", drain_limit.count()}});
    }
    if (agent->agent_type() == common::AgentType::Acp) {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(
          executor,
          cancel_watchdog(runtime_state_, task_manager, conversation_id, turn_id, drain_limit),
          boost::asio::detached);
    }
    base::log::info(kServiceTarget, "Stream cancel acknowledged",
                    {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
  }

  auto summarising = runtime_summary_for(conversation_id);
  api_types::ConversationRuntimeSummary summary = co_await std::move(summarising);
  co_return Result(std::move(summary));
}

}  // namespace quroui::conversation
