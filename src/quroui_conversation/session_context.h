// Turning a stored conversation into the options its agent is built from:
// the readers of the conversation's `extra` and `model` columns, the
// workspace the agent works in (a caller's, the stored one, or the
// automatic "<work dir>/conversations/<label>-temp-<id>", made on first
// need), and SessionContextBuilder, which puts them together with the
// conversation's stored ACP session id and saved runtime state.
//
//   if (auto retired = reject_deprecated_runtime_row(row); !retired)
//     co_return std::unexpected(retired.error());
//   SessionContextBuilder builder(work_dir, *agent_metadata_repo, *acp_session_repo);
//   auto options = co_await builder.build_with_workspace_override(row, std::nullopt);
//
// Everything here is stateless. The only write is the automatic workspace
// directory, made synchronously by the caller's thread (one mkdir chain).
// Log lines go to the target "quroui_conversation::session_context".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_common/enums.h"
#include "quroui_common/types.h"
#include "quroui_common/workspace_path.h"
#include "quroui_conversation/error.h"
#include "quroui_conversation/extra.h"
#include "quroui_db/models/conversation.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"

namespace quroui::conversation {

// The reason given for a conversation of a retired agent runtime.
inline constexpr std::string_view kArchivedConversationReason =
    "This historical conversation can no longer be continued. Please start a new conversation.";

// --- readers of the stored columns ---------------------------------------------

// A copy of the options' skill names.
std::vector<std::string> context_skill_names(const ai_agent::BuildTaskOptions& options);

// The backend of ACP options as a JSON string when it is set and not empty
// (untrimmed); absent otherwise.
std::optional<base::Json> context_backend_value(const ai_agent::BuildTaskOptions& options);

// --- retired runtimes --------------------------------------------------------------

// Success for "acp" and for a type text that is no agent type at all (the
// builder reports that one); Archived {row id, kArchivedConversationReason}
// for every other agent type, after DEBUG "Rejected deprecated runtime
// conversation" (conversation_id, agent_type) on the service's target.
ConversationResult<void> reject_deprecated_runtime_row(const db::models::ConversationRow& row);

// --- workspace ---------------------------------------------------------------------

// A failed workspace check as the build reports it: Empty gives BadRequest
// "Workspace directory is empty"; NotFound, NotADirectory and Inaccessible
// give WorkspacePathRuntimeUnavailable with the checked path (the system's
// message is dropped).
ConversationError map_runtime_workspace_validation_error(
    common::WorkspacePathValidationError error);

// The automatic workspace of a conversation, computed without touching the
// disk: "<work_dir>/conversations/<label>-temp-<conversation_id>" with the
// label of conversation_label (`backend` stands for extra.backend, nullptr
// when absent). None when the label cannot be one directory name (it holds
// "/" or a NUL byte): such a conversation has no automatic workspace.
std::optional<std::filesystem::path> expected_auto_workspace_path(
    const std::filesystem::path& work_dir, std::string_view conversation_id, common::AgentType type,
    const base::Json* backend);

// Whether two workspace paths name the same place lexically: their
// component lists are equal. Repeated separators and trailing separators do
// not count, "." counts only as the first component, ".." is an ordinary
// name, nothing is resolved on disk and names compare byte for byte.
bool same_workspace_path(std::string_view a, std::string_view b);

// The saved runtime state as the agent resumes from it. The ids are taken
// over; the selections must be a JSON object of strings only, else the map
// is empty; the usage must read as a usage update, else it is absent. Never
// fails, never logs.
ai_agent::PersistedSessionState decode_persisted_session_state(
    const db::PersistedSessionState& stored);

// --- the builder ---------------------------------------------------------------------

// Builds the options of one conversation's agent. Made for one call over
// parts the caller keeps alive (the conversation service's work directory
// and repositories); holds nothing else.
class SessionContextBuilder {
 public:
  SessionContextBuilder(const std::filesystem::path& work_dir,
                        db::IAgentMetadataRepository& agent_metadata_repo,
                        db::IAcpSessionRepository& acp_session_repo)
      : work_dir_(work_dir),
        agent_metadata_repo_(agent_metadata_repo),
        acp_session_repo_(acp_session_repo) {}

  // The options of `row`'s agent, every default and legacy fallback
  // applied. In order, the first failure ends the build:
  // - a type text that is no agent type: Internal "Invalid enum value
  //   '{}': {}";
  // - a retired agent type: Archived (nothing parsed or made);
  // - extra that is not JSON: Internal "Invalid extra JSON: {}";
  // - a workspace unusable or not made: resolve_workspace's error;
  // - unreadable team keys: BadRequest "Invalid Team runtime context: {}";
  // - extra that is no ACP build record: BadRequest "Invalid ACP build
  //   options: {}";
  // - no agent_id and a source other than "builtin": BadRequest "ACP
  //   non-builtin agent requires agent_id in extra";
  // - a failed catalogue lookup: Internal "agent_metadata lookup: {}";
  // - an unreadable acp_session row: Internal "Failed to load acp_session
  //   row: {}";
  // - an unreadable saved runtime state: Internal "Failed to load
  //   acp_session runtime state: {}".
  // `workspace` is a caller's own workspace for this build (a scheduled
  // job's); see resolve_workspace. At most three database reads, all after
  // the workspace step. `row` must stay valid until the task completes.
  base::Task<ConversationResult<ai_agent::BuildTaskOptions>> build_with_workspace_override(
      const db::models::ConversationRow& row, std::optional<std::string> workspace) const;

  // The workspace of one build, first match wins:
  //   1. `passed` when it is not blank: its trimmed text, which must name a
  //      directory (else map_runtime_workspace_validation_error); custom.
  //   2. extra.workspace when it is a non-empty string, checked as stored;
  //      a missing directory is accepted only when it is the automatic
  //      workspace (not recreated). Custom unless it is the automatic one.
  //   3. the automatic workspace, made with its parents (mode 0777 under
  //      the umask; an existing one is fine): Internal "Failed to create
  //      workspace: {}"; BadRequest, before anything is made, when the
  //      backend cannot name a directory.
  // `persisted_workspace` is extra.workspace when it is a string, else "".
  ConversationResult<ai_agent::WorkspaceContext> resolve_workspace(
      const db::models::ConversationRow& row, common::AgentType type, const base::Json& extra,
      const std::optional<std::string>& passed) const;

 private:
  base::Task<ConversationResult<ai_agent::AcpSessionBuildContext>> build_acp_context(
      const db::models::ConversationRow& row, const base::Json& extra,
      std::optional<api_types::TeamSessionBinding> team) const;
  base::Task<ConversationResult<void>> resolve_acp_identity(const db::models::ConversationRow& row,
                                                            const base::Json& extra,
                                                            api_types::AcpBuildExtra& record) const;
  // The saved runtime state of `session` (the conversation's acp_session
  // row, already read), none without a row.
  ConversationResult<std::optional<ai_agent::PersistedSessionState>> acp_session_snapshot(
      const db::models::ConversationRow& row,
      const std::optional<db::models::AcpSessionRow>& session,
      const api_types::AcpBuildExtra& record) const;

  const std::filesystem::path& work_dir_;
  db::IAgentMetadataRepository& agent_metadata_repo_;
  db::IAcpSessionRepository& acp_session_repo_;
};

}  // namespace quroui::conversation
