// The agent options of a conversation, the write-back of the workspace its
// agent really uses, and the skill links of its automatic workspace.
#include <fmt/format.h>

#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/session_context.h"
#include "quroui_conversation/skill_snapshot.h"
#include "quroui_conversation/transaction.h"

namespace quroui::conversation {

base::Task<ConversationResult<ai_agent::BuildTaskOptions>> ConversationService::build_task_options(
    const db::models::ConversationRow& row) const {
  using Result = ConversationResult<ai_agent::BuildTaskOptions>;
  if (auto retired = reject_deprecated_runtime_row(row); !retired) {
    co_return Result(std::unexpected(std::move(retired.error())));
  }
  SessionContextBuilder builder(workspace_root_, *agent_metadata_repo_, *acp_session_repo_);
  auto build = builder.build_with_workspace_override(row, std::nullopt);
  co_return co_await std::move(build);
}

base::Task<ConversationResult<void>> ConversationService::maybe_persist_workspace(
    std::string conversation_id, std::string persisted_workspace,
    std::string actual_workspace) const {
  if (actual_workspace.empty() || actual_workspace == persisted_workspace) {
    co_return ConversationResult<void>{};
  }
  RuntimePersistenceCoordinator gate(runtime_state_);
  // Read, merge and write in one transaction, so that a change of another
  // key of the same extra landing meanwhile is kept.
  enum class Outcome { Written, Refused, LeftAlone };
  auto step = [&](db::ConversationTx& tx) -> ConversationResult<Outcome> {
    if (!gate.allows(conversation_id, RuntimeWriteKind::ResolvedWorkspace)) return Outcome::Refused;
    auto found = tx.get(conversation_id);
    if (!found) return std::unexpected(ConversationError::from_db(found.error()));
    if (!*found) {
      return std::unexpected(
          ConversationError::internal("Conversation vanished during workspace sync"));
    }
    auto parsed = base::parse_json((*found)->extra);
    base::Json extra = parsed ? std::move(parsed->value) : base::Json::object();
    if (extra.is_null()) extra = base::Json::object();
    if (!extra.is_object()) {
      // Another writer's document of a shape this code does not own: it is
      // not replaced by a workspace-only object.
      base::log::warn(kServiceTarget,
                      "Resolved workspace not persisted: conversation extra is not an object",
                      {{"conversation_id", conversation_id}, {"workspace", actual_workspace}});
      return Outcome::LeftAlone;
    }
    extra["workspace"] = actual_workspace;
    db::ConversationRowUpdate change;
    try {
      change.extra = base::dump_compact(extra);
    } catch (const std::exception& e) {
      return std::unexpected(
          ConversationError::internal(fmt::format("Failed to serialize extra: {}", e.what())));
    }
    change.updated_at = common::now_ms();
    if (auto written = tx.update(conversation_id, change); !written) {
      return std::unexpected(ConversationError::from_db(written.error()));
    }
    return Outcome::Written;
  };
  auto outcome = co_await detail::in_transaction<Outcome>(*conversation_repo_, step);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (*outcome == Outcome::Written) {
    base::log::debug(kServiceTarget, "Persisted auto-resolved workspace to conversation.extra",
                     {{"conversation_id", conversation_id}, {"workspace", actual_workspace}});
  }
  co_return ConversationResult<void>{};
}

base::Task<void> ConversationService::ensure_auto_workspace_skill_links(
    const db::models::ConversationRow& row, const ai_agent::BuildTaskOptions& options) const {
  if (options.workspace.is_custom || !skill_resolver_) co_return;
  const std::optional<base::Json> backend = context_backend_value(options);
  const base::Json* backend_ptr = backend ? &*backend : nullptr;
  const common::AgentType type = options.conversation.agent_type;
  auto expected = expected_auto_workspace_path(workspace_root_, row.id, type, backend_ptr);
  if (!expected) co_return;
  const std::string workspace(base::trim_unicode(options.workspace.workspace));
  if (!same_workspace_path(workspace, expected->native())) co_return;
  std::vector<std::string> skills = context_skill_names(options);
  if (skills.empty()) co_return;
  auto dirs_task = native_skills_dirs(*agent_metadata_repo_, type, backend_ptr);
  auto dirs = co_await std::move(dirs_task);
  if (!dirs || dirs->empty()) co_return;
  auto resolve_task = skill_resolver_->resolve_skills(std::move(skills));
  auto resolved = co_await std::move(resolve_task);
  if (resolved.empty()) co_return;
  auto link_task =
      skill_resolver_->link_workspace_skills(workspace, std::move(*dirs), std::move(resolved));
  const std::size_t links = co_await std::move(link_task);
  base::log::debug(kServiceTarget, "ensured skill symlinks in auto workspace",
                   {{"conversation_id", row.id}, {"workspace", workspace}, {"links", links}});
}

}  // namespace quroui::conversation
