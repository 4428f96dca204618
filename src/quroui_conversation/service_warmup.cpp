// Warm-up: the preparation of an agent turn without the turn. The agent is
// built (or found) and stays registered in the task manager.
#include <utility>

#include "base/logging.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/session_context.h"

namespace quroui::conversation {

base::Task<ConversationResult<void>> ConversationService::warmup(
    std::string user_id, std::string conversation_id) const {
  auto warming = warmup(std::move(user_id), std::move(conversation_id), task_manager_);
  co_return co_await std::move(warming);
}

base::Task<ConversationResult<void>> ConversationService::warmup(
    std::string user_id, std::string conversation_id,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  using Result = ConversationResult<void>;
  auto owned_task = owned_row(conversation_id, user_id);
  auto row = co_await std::move(owned_task);
  if (!row) co_return Result(std::unexpected(std::move(row.error())));
  if (auto retired = reject_deprecated_runtime_row(*row); !retired) {
    co_return Result(std::unexpected(std::move(retired.error())));
  }
  auto options_task = build_task_options(*row);
  auto options = co_await std::move(options_task);
  if (!options) co_return Result(std::unexpected(std::move(options.error())));
  auto links_task = ensure_auto_workspace_skill_links(*row, *options);
  co_await std::move(links_task);

  std::string persisted_workspace = options->workspace.persisted_workspace;
  if (!task_manager) {
    co_return Result(std::unexpected(ConversationError::internal("No agent task manager")));
  }
  auto agent_task = task_manager->get_or_build_task(conversation_id, std::move(*options));
  auto agent = co_await std::move(agent_task);
  if (!agent) co_return Result(std::unexpected(ConversationError::from_agent(agent.error())));
  forget_kept_options(conversation_id);

  auto persist_task =
      maybe_persist_workspace(conversation_id, std::move(persisted_workspace), agent->workspace());
  auto persisted = co_await std::move(persist_task);
  if (!persisted) co_return Result(std::unexpected(std::move(persisted.error())));
  base::log::debug(kServiceTarget, "Agent warmed up",
                   {{"user_id", user_id}, {"conversation_id", conversation_id}});
  co_return Result{};
}

}  // namespace quroui::conversation
