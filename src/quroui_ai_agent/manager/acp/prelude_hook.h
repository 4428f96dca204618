// The prompt pipeline of an ACP agent: hooks that may rewrite each prompt
// before it is sent, and the one hook the agent installs, which puts the
// assistant rules and the conversation's skills index ahead of the first
// prompt of a freshly opened session (the agent knows nothing of either).
// A resumed or loaded session gets no prelude: the agent saw it already.
//
// The turn path runs the pipeline while it holds the session write lock:
//
//   auto session = co_await core.session.write();
//   PreSendContext context{*session, settings, *skill_manager, &runtime};
//   std::string prompt = co_await pipeline.pre_send(context, message.content);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

class AgentRuntime;

// What the prelude reads of the agent's session parameters.
struct PreludeSettings {
  // The instructions composed for the first message (compose_preset_context);
  // the "rules" of the prelude.
  std::optional<std::string> preset_context;
  // The conversation's skills (`skills` of its ACP settings).
  std::vector<std::string> skill_names;
  // The agent's catalogue row names directories in which the agent finds the
  // conversation's skills by itself (see lists_native_skills_dirs).
  bool native_skills_dirs = false;
  // The workspace is a folder the user chose, not the automatic one; skills
  // are linked only into automatic workspaces.
  bool custom_workspace = false;
};

// Whether `agent` lists at least one native skill directory.
bool lists_native_skills_dirs(const api_types::AgentMetadata& agent);

// What a hook may use. Everything is lent for one pipeline run; `session` is
// write-locked by the caller for the whole run, so a hook may change it.
struct PreSendContext {
  AcpSession& session;
  const PreludeSettings& settings;
  AcpSkillManager& skill_manager;
  AgentRuntime* runtime = nullptr;
};

// Rewrites a prompt before it is sent. Cannot fail: a hook that cannot do
// its part returns the text it was given.
class PreSendHook {
 public:
  virtual ~PreSendHook() = default;
  // The arguments must outlive the returned task.
  virtual base::Task<std::string> pre_send(PreSendContext& context, std::string text) = 0;
};

// Hooks run in list order, each on the text the one before returned.
struct PromptPipeline {
  std::vector<std::shared_ptr<PreSendHook>> hooks;

  // The message after every hook; the arguments must outlive the task.
  base::Task<std::string> pre_send(PreSendContext& context, std::string message) const;
};

// The prelude of a fresh session's first prompt. Consumes the session's
// `prelude_pending` mark (whatever follows); without it the message comes
// back unchanged. With it:
//  - an agent that finds its skills in native directories of the automatic
//    workspace gets only the rules (non-empty ones) and the skill listing is
//    not asked;
//  - otherwise the conversation's skills are looked up (discover_by_names)
//    and the rules and index wrap the message
//    (prepare_first_message_with_skills_index);
//  - with no non-empty rules and no skill found, the message is unchanged.
// `session` must be write-locked by the caller; the arguments must outlive
// the returned task.
base::Task<std::string> apply_session_new_prelude(AcpSession& session,
                                                  AcpSkillManager& skill_manager,
                                                  const PreludeSettings& settings,
                                                  std::string message);

// The hook form of apply_session_new_prelude; stateless, so one instance
// may serve every agent.
class SessionNewPreludeHook final : public PreSendHook {
 public:
  base::Task<std::string> pre_send(PreSendContext& context, std::string text) override;
};

}  // namespace quroui::ai_agent
