#include "quroui_app/router/team_agent_processes.h"

#include <utility>

#include "quro_protocol/commands.h"
#include "quroui_ai_agent/manager/acp/agent.h"

namespace quroui::app::router {

namespace {

// The engine knows three approval modes; any other text is its default.
quro::protocol::SessionMode team_engine_mode_of(std::string_view mode) {
  if (mode == "yolo") return quro::protocol::SessionMode::Yolo;
  if (mode == "auto_edit") return quro::protocol::SessionMode::AutoEdit;
  return quro::protocol::SessionMode::Default;
}

}  // namespace

std::size_t TeamAgentProcesses::pending_confirmation_count(
    const std::string& conversation_id) const {
  if (!task_manager_) return 0;
  auto task = task_manager_->get_task(conversation_id);
  if (!task) return 0;
  return task->get_confirmations().size();
}

base::Task<void> TeamAgentProcesses::stop_agent(std::string conversation_id,
                                                common::AgentKillReason reason) {
  if (!task_manager_) co_return;
  auto stopping = task_manager_->kill_and_wait(conversation_id, reason);
  co_await std::move(stopping);
}

base::Task<team::TeamResult<void>> TeamAgentProcesses::restart_agent(std::string user_id,
                                                                     std::string conversation_id) {
  if (task_manager_) {
    auto stopping =
        task_manager_->kill_and_wait(conversation_id, common::AgentKillReason::TeamMcpRebuild);
    co_await std::move(stopping);
  }
  auto warming =
      provisioning_->warmup_agent_process(std::move(user_id), conversation_id, task_manager_);
  co_return co_await std::move(warming);
}

base::Task<team::TeamResult<bool>> TeamAgentProcesses::set_agent_mode(std::string conversation_id,
                                                                      std::string mode) {
  if (!task_manager_) co_return false;
  auto task = task_manager_->get_task(conversation_id);
  if (!task) co_return false;
  if (const auto& acp = task->acp()) {
    auto switching = acp->set_mode(mode);
    auto switched = co_await std::move(switching);
    if (!switched) {
      co_return std::unexpected(team::TeamError::InvalidRequest(switched.error().to_string()));
    }
    co_return true;
  }
  if (const auto& engine = task->engine()) {
    engine->set_approval_mode(team_engine_mode_of(mode));
    co_return true;
  }
  co_return false;
}

base::Task<std::optional<std::string>> TeamAgentProcesses::slot_blocker(
    std::string conversation_id) {
  if (!task_manager_) co_return std::nullopt;
  auto task = task_manager_->get_task(conversation_id);
  if (!task || !task->acp()) co_return std::nullopt;
  auto checking = task->acp()->team_slot_blocker();
  co_return co_await std::move(checking);
}

}  // namespace quroui::app::router
