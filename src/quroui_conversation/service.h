// ConversationService: the single entry of the conversation component.
// Creation, sending, cancelling, reading, updating, deleting and resetting
// conversations are its operations.
//
// The service is cheap to copy: every collaborator is a shared handle, and
// the optional collaborators (delete hooks, scheduled-jobs port, MCP and
// assistant repositories, assistant dispatcher) sit in one shared cell, so a
// collaborator attached through any copy is seen by every copy. The runtime
// state is per copy (with_runtime_state replaces it in this copy only).
//
//   ConversationService service(work_dir, bus, resolver, task_manager, repo,
//                               agent_metadata_repo, acp_session_repo);
//   service.with_runtime_state(shared_state);
//   service.with_delete_hook(task_manager_hook);
//   auto page = co_await service.list(user_id, query);
//
// Every operation that takes a conversation id and the current user's id
// answers another user's conversation exactly like a missing one
// (NotFound carrying the id).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/conversation.h"
#include "quroui_api_types/conversation_query.h"
#include "quroui_common/enums.h"
#include "quroui_common/hooks.h"
#include "quroui_common/pagination.h"
#include "quroui_conversation/collaborators.h"
#include "quroui_conversation/error.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/assistant_definition_repository.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::conversation {

struct SettledWorkspace;

// The log target of the service's lines.
inline constexpr std::string_view kServiceTarget = "quroui_conversation::service";

class ConversationService {
 public:
  // `skill_resolver` and `task_manager` may be empty while the components
  // that provide them are not part of the build: no skill is injected, no
  // conversation has an agent.
  ConversationService(std::filesystem::path workspace_root,
                      std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                      std::shared_ptr<SkillResolver> skill_resolver,
                      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                      std::shared_ptr<db::IConversationRepository> conversation_repo,
                      std::shared_ptr<db::IAgentMetadataRepository> agent_metadata_repo,
                      std::shared_ptr<db::IAcpSessionRepository> acp_session_repo);

  // --- wiring ------------------------------------------------------------------

  // Replaces this copy's runtime state by the shared one.
  ConversationService& with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state);
  // Appends a delete hook; every copy sees it. Hooks run in the order added.
  const ConversationService& with_delete_hook(
      std::shared_ptr<common::OnConversationDelete> hook) const;
  // Stores (or, with none, empties) the scheduled-jobs port; every copy
  // sees it.
  const ConversationService& with_cron_service(std::shared_ptr<ICronService> cron) const;
  // Where the ids of new conversations come from (default: 8 random hex
  // digits); every copy sees it. For tests that need a given id first.
  const ConversationService& with_id_source(std::function<std::string()> draw) const;
  const ConversationService& with_mcp_server_repo(
      std::shared_ptr<db::IMcpServerRepository> repo) const;
  const ConversationService& with_assistant_definition_repo(
      std::shared_ptr<db::IAssistantDefinitionRepository> repo) const;
  const ConversationService& with_assistant_state_repo(
      std::shared_ptr<db::IAssistantOverlayRepository> repo) const;
  const ConversationService& with_assistant_preference_repo(
      std::shared_ptr<db::IAssistantPreferenceRepository> repo) const;
  const ConversationService& with_assistant_dispatcher(
      std::shared_ptr<AssistantRuleDispatcher> dispatcher) const;

  std::shared_ptr<ICronService> current_cron_service() const;
  std::shared_ptr<db::IMcpServerRepository> mcp_server_repo() const;
  std::shared_ptr<db::IAssistantDefinitionRepository> assistant_definition_repo() const;
  std::shared_ptr<db::IAssistantOverlayRepository> assistant_state_repo() const;
  std::shared_ptr<db::IAssistantPreferenceRepository> assistant_preference_repo() const;
  std::shared_ptr<AssistantRuleDispatcher> assistant_dispatcher() const;
  std::vector<std::shared_ptr<common::OnConversationDelete>> delete_hooks() const;

  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  const std::shared_ptr<realtime::EventBroadcaster>& broadcaster() const { return broadcaster_; }
  const std::shared_ptr<ai_agent::IWorkerTaskManager>& task_manager() const {
    return task_manager_;
  }
  const std::shared_ptr<ConversationRuntimeStateService>& runtime_state() const {
    return runtime_state_;
  }
  const std::shared_ptr<db::IConversationRepository>& conversation_repo() const {
    return conversation_repo_;
  }
  const std::shared_ptr<db::IAgentMetadataRepository>& agent_metadata_repo() const {
    return agent_metadata_repo_;
  }
  const std::shared_ptr<db::IAcpSessionRepository>& acp_session_repo() const {
    return acp_session_repo_;
  }

  // Publishes "conversation.listChanged" {"action", "conversation_id",
  // "source" (null when none)}.
  void broadcast_list_changed(std::string_view conversation_id, std::string_view action,
                              std::optional<common::ConversationSource> source) const;

  // --- creating ----------------------------------------------------------------

  // Creates an ACP conversation for `user_id`: settles its workspace (a
  // checked custom one, or a fresh directory under <work dir>/conversations),
  // freezes a preset assistant, chooses and links its initial skills, judges
  // its MCP servers, stores the row, the assistant snapshot, the ACP session
  // row and the assistant preferences in one transaction, then publishes
  // "created". On any failure nothing is stored and a workspace directory
  // made by this call is removed again.
  base::Task<ConversationResult<api_types::ConversationResponse>> create(
      api_types::CreateConversationRequest request, std::string user_id) const;
  // create() with the request's "conversation" record.
  base::Task<ConversationResult<api_types::ConversationResponse>> clone_create(
      api_types::CloneConversationRequest request, std::string user_id) const;

  // --- reading -----------------------------------------------------------------

  // One page of the user's conversations, newest first, each with its
  // stored `extra` repaired (see backfill_extra_inplace); a row that cannot
  // be read is logged and left out.
  base::Task<ConversationResult<common::PaginatedResult<api_types::ConversationResponse>>> list(
      std::string user_id, api_types::ListConversationsQuery query) const;
  // One conversation with its runtime summary, `extra` repaired.
  base::Task<ConversationResult<api_types::ConversationResponse>> get(std::string id,
                                                                      std::string user_id) const;
  // The user's other conversations in the same workspace, unrepaired.
  base::Task<ConversationResult<std::vector<api_types::ConversationResponse>>> list_associated(
      std::string id, std::string user_id) const;
  // The read repair: adds "skills" where missing, drops the legacy skill
  // keys and makes the two spellings of the scheduled-job id agree; writes
  // the document back (without touching updated_at) only when it changed
  // and only while the stored text is still `stored_extra`. Never fails.
  base::Task<void> backfill_extra_inplace(std::string id, std::string stored_extra,
                                          base::Json& extra) const;
  // The live state of the conversation's agent and turn. Never fails.
  base::Task<api_types::ConversationRuntimeSummary> runtime_summary_for(std::string id) const;
  // The conversations with a live agent, over all users.
  std::size_t active_count() const;

  // --- messages ----------------------------------------------------------------

  base::Task<ConversationResult<common::PaginatedResult<api_types::MessageResponse>>> list_messages(
      std::string id, std::string user_id, api_types::ListMessagesQuery query) const;
  base::Task<ConversationResult<api_types::MessageResponse>> get_message(std::string id,
                                                                         std::string message_id,
                                                                         std::string user_id) const;
  base::Task<ConversationResult<common::PaginatedResult<api_types::MessageSearchItem>>>
  search_messages(std::string user_id, api_types::SearchMessagesQuery query) const;

  // --- changing ------------------------------------------------------------------

  // PATCH: checks the patch against the conversation's type, merges `extra`
  // (server-owned keys of the patch are dropped), writes the row and, for a
  // model, the assistant snapshot and preferences, all in one transaction;
  // stops the agent when the model changed; publishes "updated".
  base::Task<ConversationResult<api_types::ConversationResponse>> update(
      std::string id, std::string user_id, api_types::UpdateConversationRequest request) const;
  // The internal merge into `extra` (team adapters): no owner check, no key
  // rules, no event. Read, merge and write in one transaction.
  base::Task<ConversationResult<void>> update_extra(std::string id, base::Json patch) const;
  // Copies a runtime model / permission choice into the conversation's
  // assistant snapshot and, where the assistant's default is "auto", into
  // the assistant's remembered preferences; one transaction.
  base::Task<ConversationResult<void>> persist_runtime_assistant_state(
      std::string id, std::optional<std::string> model,
      std::optional<std::string> permission) const;

  // Deletes the conversation with its history and ACP session row (one
  // transaction), then runs the delete hooks; publishes "deleted".
  base::Task<ConversationResult<void>> remove(std::string id, std::string user_id) const;
  // Empties the history and sets the status back to pending (one
  // transaction). No event.
  base::Task<ConversationResult<void>> reset(std::string id, std::string user_id) const;

  // --- ids ---------------------------------------------------------------------

  // A new message id: 8 lowercase hexadecimal characters.
  static std::string mint_msg_id();
  // A new turn id: "turn_" and 8 lowercase hexadecimal characters.
  static std::string mint_turn_id();

  // --- agent options, workspace, skill links, warm-up ------------------------------

  // The options the worker task manager builds the conversation's agent
  // from, rebuilt from the stored row each time (nothing is cached). Refuses
  // a retired agent type (Archived) before anything else; may create the
  // conversation's automatic workspace. `row` must stay valid until the task
  // completes.
  base::Task<ConversationResult<ai_agent::BuildTaskOptions>> build_task_options(
      const db::models::ConversationRow& row) const;
  // Writes the agent's actual workspace into the conversation's
  // extra.workspace when it is not empty, differs from what the options
  // were built with and the write gate allows ResolvedWorkspace.
  base::Task<ConversationResult<void>> maybe_persist_workspace(
      std::string conversation_id, std::string persisted_workspace,
      std::string actual_workspace) const;
  // Links the conversation's skills into its automatic workspace (never
  // into a folder the user chose). Never fails; problems are logged. The
  // references must stay valid until the task completes.
  base::Task<void> ensure_auto_workspace_skill_links(
      const db::models::ConversationRow& row, const ai_agent::BuildTaskOptions& options) const;
  // Makes the conversation's agent ready without sending it anything: the
  // ownership check, the options, the skill links, the agent from the task
  // manager (built or found) and the workspace write-back.
  base::Task<ConversationResult<void>> warmup(std::string user_id,
                                              std::string conversation_id) const;

  // --- send-failure tips and turn completion -----------------------------------

  // Stores a failed send as an error tip of the conversation ("tips",
  // "center", "error"), unless the write gate refuses SendFailureTip.
  // Answers the stored row, or none (refused or failed: logged).
  base::Task<std::optional<db::models::MessageRow>> persist_send_failure_tip(
      std::string conversation_id, api_types::AgentStreamErrorData error,
      std::optional<std::string> code) const;
  // persist_send_failure_tip, then "message.stream" with the stored row.
  base::Task<void> persist_and_broadcast_send_failure_tip(std::string conversation_id,
                                                          std::string turn_id,
                                                          ai_agent::AgentSendError error,
                                                          std::optional<std::string> code) const;
  // The end of a turn whose claim the caller has just released;
  // `was_deleting` is what the release answered. Sets the conversation
  // finished and publishes "turn.completed" with a fresh runtime summary,
  // unless the conversation was being deleted.
  base::Task<void> complete_released_turn(std::string conversation_id, std::string turn_id,
                                          bool was_deleting) const;

  // --- start-up ------------------------------------------------------------------

  // Closes the agent text and thinking rows a previous run of the process
  // left in "work" or "pending". Runs once before the server serves; every
  // failure is logged and absorbed.
  base::Task<void> recover_stale_runtime_state_on_startup() const;

  // --- artifacts ---------------------------------------------------------------

  // Stored and legacy (cron_trigger message) artifacts, oldest first.
  base::Task<ConversationResult<std::vector<api_types::ConversationArtifactResponse>>>
  list_artifacts(std::string id, std::string user_id) const;
  // Sets a stored artifact's status; publishes "conversation.artifact".
  base::Task<ConversationResult<api_types::ConversationArtifactResponse>> update_artifact(
      std::string id, std::string user_id, std::string artifact_id,
      api_types::ConversationArtifactStatus status) const;

  // --- workspace ---------------------------------------------------------------

  // One directory level inside the conversation's workspace, directories
  // first; file-system work on the blocking pool.
  base::Task<ConversationResult<std::vector<api_types::WorkspaceEntry>>> browse_workspace(
      std::string id, std::string user_id, api_types::WorkspaceBrowseQuery query) const;

 private:
  struct Slots;

  // The next candidate id of a new conversation.
  std::string draw_conversation_id() const;
  // Creation from the assistant step on, once the workspace is settled.
  base::Task<ConversationResult<api_types::ConversationResponse>> create_after_workspace(
      api_types::CreateConversationRequest request, std::string user_id, std::string id,
      std::int64_t created_at, common::ConversationSource source, const SettledWorkspace& settled,
      base::Json extra) const;

  // The conversation when it exists and belongs to the user; NotFound
  // otherwise.
  base::Task<ConversationResult<db::models::ConversationRow>> owned_row(
      const std::string& id, const std::string& user_id) const;
  base::Task<std::vector<std::string>> auto_inject_names() const;

  std::filesystem::path workspace_root_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<SkillResolver> skill_resolver_;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
  std::shared_ptr<Slots> slots_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  std::shared_ptr<db::IConversationRepository> conversation_repo_;
  std::shared_ptr<db::IAgentMetadataRepository> agent_metadata_repo_;
  std::shared_ptr<db::IAcpSessionRepository> acp_session_repo_;
};

}  // namespace quroui::conversation
