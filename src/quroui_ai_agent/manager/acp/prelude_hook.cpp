#include "quroui_ai_agent/manager/acp/prelude_hook.h"

#include <utility>

namespace quroui::ai_agent {

bool lists_native_skills_dirs(const api_types::AgentMetadata& agent) {
  return agent.native_skills_dirs.has_value() && !agent.native_skills_dirs->empty();
}

base::Task<std::string> PromptPipeline::pre_send(PreSendContext& context,
                                                 std::string message) const {
  for (const auto& hook : hooks) message = co_await hook->pre_send(context, std::move(message));
  co_return message;
}

base::Task<std::string> apply_session_new_prelude(AcpSession& session,
                                                  AcpSkillManager& skill_manager,
                                                  const PreludeSettings& settings,
                                                  std::string message) {
  // Taken before anything can go wrong, so that a turn failing later still
  // leaves the next prompt without a prelude.
  if (!std::exchange(session.prelude_pending, false)) co_return message;

  const std::optional<std::string>& rules = settings.preset_context;
  const bool has_rules = rules.has_value() && !rules->empty();

  // The workspace links the skills into the agent's own skill directories,
  // which it reads by itself; an index would only repeat them.
  if (settings.native_skills_dirs && !settings.custom_workspace) {
    if (!has_rules) co_return message;
    co_return prepare_first_message_with_skills_index(message, {}, rules);
  }

  const std::vector<SkillIndexEntry> skills =
      co_await skill_manager.discover_by_names(settings.skill_names);
  if (!has_rules && skills.empty()) co_return message;
  co_return prepare_first_message_with_skills_index(message, skills, rules);
}

base::Task<std::string> SessionNewPreludeHook::pre_send(PreSendContext& context, std::string text) {
  co_return co_await apply_session_new_prelude(context.session, context.skill_manager,
                                               context.settings, std::move(text));
}

}  // namespace quroui::ai_agent
