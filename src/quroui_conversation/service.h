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

#include <chrono>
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
#include "base/oneshot.h"
#include "base/task.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/agent_error.h"
#include "quroui_api_types/confirmation.h"
#include "quroui_api_types/conversation.h"
#include "quroui_api_types/conversation_query.h"
#include "quroui_common/enums.h"
#include "quroui_common/hooks.h"
#include "quroui_common/pagination.h"
#include "quroui_common/types.h"
#include "quroui_conversation/agent_options_memory.h"
#include "quroui_conversation/collaborators.h"
#include "quroui_conversation/error.h"
#include "quroui_conversation/row_purge.h"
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
struct RelayOutcome;

// The log target of the service's lines.
inline constexpr std::string_view kServiceTarget = "quroui_conversation::service";

// --- sending and cancelling ----------------------------------------------------------

// How long a cancel waits for the agent to take the request, and how long
// after an accepted cancel of an ACP agent whose turn has not ended the
// agent is killed.
inline constexpr std::chrono::milliseconds kCancelDrainLimit{15000};

// The team id of a team-owned conversation, read from its `extra` text:
// the "teamId" member when it is a string that is not blank, exactly as
// stored; none for text that is not JSON and for any other shape.
std::optional<std::string> team_id_from_extra(std::string_view extra);

// What the claim callback answers: go on with the turn, or stop it before
// its agent is built or prompted (the claim is given back and the turn
// completed, not failed).
enum class TurnClaimedAnswer { GoOn, Stop };

// Called once with the conversation id and the new turn id right after a
// team turn has been claimed; the turn waits for the task it returns.
using TurnClaimedCallback =
    std::function<base::Task<TurnClaimedAnswer>(std::string conversation_id, std::string turn_id)>;

// One turn of an agent team's member conversation (ConversationService::
// run_agent_turn).
struct ConversationAgentTurnRequest {
  // The user the turn runs for; must own the conversation.
  std::string user_id;
  std::string conversation_id;
  // The prompt; must hold more than white space. No message row is stored.
  std::string content;
  std::vector<std::string> files;
  std::vector<std::string> inject_skills;
  // Optional.
  std::shared_ptr<const TurnClaimedCallback> on_turn_claimed;
};

// How a turn ended, for whoever waits for the end of a turn it started
// (send_message's `on_end`). `failure`: the turn failed, and this is what
// the conversation showed the user about it (its error tip); absent for a
// turn that ended without an error, a cancelled one included.
struct TurnEnd {
  std::optional<api_types::AgentStreamErrorData> failure;
};
using TurnEndSender = base::OneshotSender<TurnEnd>;

// The end of a team turn that got as far as its claim.
struct ConversationAgentTurnOutcome {
  std::string conversation_id;
  // The turn id handed to on_turn_claimed.
  std::string turn_id;
  // Taken after the turn ended.
  api_types::ConversationRuntimeSummary runtime;
  // The task options could not be built, or the turn itself failed.
  bool failed = false;
  // on_turn_claimed answered Stop: no agent was built or prompted.
  bool stopped = false;
};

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
  // Another service's purge of deleted conversations' rows, so that the
  // one stop at shutdown ends every batch queued through either.
  ConversationService& with_row_purge(std::shared_ptr<RowPurge> purge);
  // Another service's memory of its agents' options, so that both see one
  // conversation's kept options and a delete through either drops them.
  ConversationService& with_options_memory(std::shared_ptr<AgentOptionsMemory> memory);
  const std::shared_ptr<AgentOptionsMemory>& options_memory() const { return options_memory_; }
  // The options kept from a failed turn's agent are dropped once another
  // agent runs: from then on, its own are the conversation's.
  void forget_kept_options(const std::string& id) const { options_memory_->forget(id); }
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
  const std::shared_ptr<SkillResolver>& skill_resolver() const { return skill_resolver_; }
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
  // Removes what deleted conversations leave behind; shared by every copy.
  // The application resumes it at start and stops it before the database
  // closes.
  const std::shared_ptr<RowPurge>& row_purge() const { return row_purge_; }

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
  // The user's conversations bound to a scheduled job (its id under
  // "cron_job_id" or "cronJobId" of extra), most recently updated first;
  // the first row that does not render ends the call with its error.
  base::Task<ConversationResult<std::vector<api_types::ConversationResponse>>> list_by_cron_job(
      std::string user_id, std::string cron_job_id) const;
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
  // Writes the mode or model (`option_id`) that a switch left current, as
  // `switched` lists it, into the conversation's stored ACP session state
  // at once; failures are logged.
  base::Task<void> record_switched_runtime_value(
      const std::string& id, const std::string& option_id,
      const api_types::SetConfigOptionResponse& switched) const;
  // Copies the model or mode (`option_id`) the user chose into the
  // assistant snapshot and preferences (persist_runtime_assistant_state);
  // a failure is only logged.
  base::Task<void> copy_choice_to_assistant(const std::string& id, const std::string& option_id,
                                            const std::string& value) const;
  // A switch while no agent runs: `value` of `option_id` must be one the
  // kept options offer (else BadRequest naming them); it is stored for the
  // next agent (store_value_for_next_agent) and, for the model or mode,
  // copied into the assistant snapshot as a live switch is. Answers the
  // kept options with it current, confirmation command_ack;
  // ActiveAgentNotFound when nothing is kept or the option is not among
  // them.
  base::Task<ConversationResult<api_types::SetConfigOptionResponse>> choose_for_next_agent(
      const std::string& id, const std::string& option_id, const std::string& value) const;
  // The conversation's live agent, for reading or choosing its options.
  // While a turn that announced its end still holds the conversation and
  // no agent of it runs a prompt, that turn may be taking a failed agent
  // away, and the options it leaves are kept only once it is gone: its
  // release is waited for first, so that they are listed, and a choice is
  // stored for the next agent, rather than refused.
  base::Task<std::optional<ai_agent::AgentInstance>> agent_for_options(const std::string& id) const;
  // Writes `value` of the option `option_id` into the conversation's
  // stored ACP session state, for the next agent to open its session
  // with: the model or mode as the current one, the value of any other
  // option (and of "model" where the recorded selections hold it) among
  // the selections. Whether it was written; failures are logged.
  base::Task<bool> store_value_for_next_agent(const std::string& id, const std::string& option_id,
                                              const std::string& value) const;

  // Deletes the conversation with its ACP session row and the first batch
  // of its history in one short transaction, after which no reader finds
  // any of it, then runs the delete hooks and publishes "deleted". The rest
  // of a long history is removed afterwards, a batch per write (RowPurge),
  // so that other writes never wait for the whole of it.
  base::Task<ConversationResult<void>> remove(std::string id, std::string user_id) const;
  // The user's delete: as `remove`, except that a conversation a team owns
  // is refused (Busy, naming the team) and left whole. The team keeps the
  // member's slot, whose next turn would find its conversation gone; the
  // team removes its members' conversations itself, through `remove`.
  base::Task<ConversationResult<void>> remove_unless_team_owned(std::string id,
                                                                std::string user_id) const;
  // Empties the history and sets the status back to pending (one
  // transaction). No event.
  base::Task<ConversationResult<void>> reset(std::string id, std::string user_id) const;

  // --- sending and cancelling ------------------------------------------------------

  // Accepts a user message into a conversation that is not team-owned:
  // refuses blank content (the message itself is stored as sent), another
  // user's or a retired conversation, claims the conversation's one turn
  // (Busy while another runs), stores the message ("text", "right",
  // "finish") and publishes "message.userCreated", builds the agent's
  // options and starts the turn as a background task on the caller's
  // executor, with `task_manager`. Answers once the turn is started, never
  // later. Options that cannot be built end the turn at once with an error
  // tip in the conversation; the send itself still succeeds. A message the
  // write gate refuses (the conversation is being cancelled) is answered
  // Busy after the claim was given back. `on_end`, when given, is told how
  // an accepted message's turn ended once its claim is given back and its
  // completion published; it is dropped unsent when the send is refused, or
  // when the turn never ran (the runtime stopping).
  base::Task<ConversationResult<api_types::SendMessageResponse>> send_message(
      std::string user_id, std::string conversation_id, api_types::SendMessageRequest request,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
      std::optional<TurnEndSender> on_end = std::nullopt) const;
  // The answer to an accepted send: the ids given and a fresh runtime
  // summary. Never fails.
  base::Task<api_types::SendMessageResponse> send_message_response(std::string conversation_id,
                                                                   std::string msg_id,
                                                                   std::string turn_id) const;
  // The door of agent teams: one turn of a (team-owned or not) conversation,
  // run in place with the service's task manager and awaited to its end.
  // No user message is stored. Refuses blank content ("Agent turn content
  // must not be empty"), another user's or a retired conversation and a
  // refused claim (on_turn_claimed is then not called).
  base::Task<ConversationResult<ConversationAgentTurnOutcome>> run_agent_turn(
      ConversationAgentTurnRequest request) const;
  // Stops the conversation's running turn `turn_id`: marks the
  // conversation cancelling (only while that very turn is claimed) and asks
  // its agent (found in `task_manager`) to cancel, waiting at most
  // `drain_limit` for its answer. Answers the runtime summary at once; the
  // turn ends by itself and its release removes the mark. Another turn id
  // or no claimed turn is not an error: nothing is changed. A claimed turn
  // that has no agent yet is only marked: it ends once its agent is ready,
  // without sending its prompt. An
  // agent that refuses removes the mark again and fails the call with its
  // error. An ACP agent whose turn is still claimed and marked
  // `drain_limit` after an accepted cancel is killed (UserCancelTimeout).
  base::Task<ConversationResult<api_types::ConversationRuntimeSummary>> cancel(
      std::string user_id, std::string conversation_id, std::string turn_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
      std::chrono::milliseconds drain_limit = kCancelDrainLimit) const;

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
  base::Task<ConversationResult<void>> maybe_persist_workspace(std::string conversation_id,
                                                               std::string persisted_workspace,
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
  // warmup() with the agent taken from (or built into) `task_manager`.
  base::Task<ConversationResult<void>> warmup(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const;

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

  // --- recovery after a terminal ACP agent error --------------------------------

  // The ACP agent of a turn that ended in an error is treated as unhealthy:
  // it is stopped and removed from `task_manager` (the next message builds
  // a new one), and when the error's code is
  // USER_LLM_PROVIDER_MODEL_NOT_FOUND the model remembered for the
  // conversation is cleared as well (session state, then extra seed). The
  // options the agent listed are kept (AgentOptionsMemory) for the time
  // until the next agent runs; after a refused model, the model of that
  // list is the one the agent ran before its latest switch, which is also
  // stored as the next agent's, or unknown (null) when there was none.
  // Never fails: every problem is logged and the next step runs. Runs on
  // the turn's task while the turn still holds its claim.
  base::Task<void> evict_acp_task_after_terminal_error(
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, std::string conversation_id,
      common::AgentType agent_type, RelayOutcome outcome) const;
  // After a refused model: the model option of `options` (the failed
  // agent's) is set to the model the agent ran before its latest switch,
  // which is stored as the next agent's, or to none when that is unknown,
  // is the refused one or could not be stored.
  base::Task<void> return_to_model_before_switch(const std::string& conversation_id,
                                                 AgentOptionsMemory::Options& options) const;
  // Removes current_model_id, and the recorded selection of the option
  // "model", from the conversation's ACP session state (mode, the other
  // selections and usage stay) when `code` is the model-not-found code and
  // the write gate allows AcpRecoveryCleanup.
  base::Task<void> clear_persisted_acp_model_after_model_not_found(
      std::string conversation_id, std::optional<api_types::AgentErrorCode> code) const;
  // Removes current_model_id from the conversation's extra object (one
  // read-modify-write transaction; other keys stay) under the same two
  // conditions, then publishes "conversation.listChanged" "updated". An
  // extra without the key is left alone and nothing is published.
  base::Task<void> clear_conversation_model_seed_after_model_not_found(
      std::string conversation_id, std::optional<api_types::AgentErrorCode> code) const;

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

  // --- the live agent --------------------------------------------------------------
  //
  // These act on the agent the worker task manager already holds for the
  // conversation and never start one. Each checks ownership first; where
  // the conversation has no agent they fail with ActiveAgentNotFound unless
  // said otherwise. An agent's refusal becomes the ConversationError of the
  // same kind (ConversationError::from_agent).

  // The options the ACP agent advertises for its session (its mode and
  // model as two options when it advertises none of its own); an empty
  // list for the engine.
  base::Task<ConversationResult<api_types::GetConfigOptionsResponse>> get_config_options(
      std::string id, std::string user_id) const;
  // Switches one option of the ACP agent and answers once the agent has
  // confirmed it (the agent allows one switch at a time). Blank texts are
  // refused; the engine has no options to switch. An observed switch of the
  // option "model" or "mode" (the id exactly as given) is copied into the
  // assistant snapshot and preferences; a failure there is only logged.
  base::Task<ConversationResult<api_types::SetConfigOptionResponse>> set_config_option(
      std::string id, std::string user_id, std::string option_id, std::string value) const;
  // The ACP agent's last usage report with its keys in snake_case; none
  // before the first report and for the engine.
  base::Task<ConversationResult<std::optional<base::Json>>> get_usage(std::string id,
                                                                      std::string user_id) const;
  // The agent's open permission questions, in its order; none without an
  // agent.
  base::Task<ConversationResult<std::vector<common::Confirmation>>> list_confirmations(
      std::string id, std::string user_id) const;
  // Hands the user's answer to the question `call_id` to the agent; once the
  // agent took it, publishes "confirmation.remove" for the question that was
  // listed under that call id (nothing when none was).
  base::Task<ConversationResult<void>> confirm(std::string id, std::string user_id,
                                               std::string call_id,
                                               api_types::ConfirmRequest request) const;
  // Whether the agent would run `action` without asking (never for an ACP
  // agent, false without an agent). A blank action is refused before the
  // conversation is looked at.
  base::Task<ConversationResult<bool>> check_approval(std::string id, std::string user_id,
                                                      std::string action) const;
  // The slash commands the agent offers now, in its order.
  base::Task<ConversationResult<std::vector<api_types::SlashCommandItem>>> get_slash_commands(
      std::string id, std::string user_id) const;
  // Validates a side question (blank: BadRequest, checked after the agent)
  // and answers for the agent; the question goes nowhere.
  base::Task<ConversationResult<api_types::SideQuestionResponse>> handle_side_question(
      std::string id, std::string user_id, api_types::SideQuestionRequest request) const;

 private:
  struct Slots;

  // The next candidate id of a new conversation.
  std::string draw_conversation_id() const;
  // Creation from the assistant step on, once the workspace is settled.
  base::Task<ConversationResult<api_types::ConversationResponse>> create_after_workspace(
      api_types::CreateConversationRequest request, std::string user_id, std::string id,
      std::int64_t created_at, common::ConversationSource source, const SettledWorkspace& settled,
      base::Json extra) const;

  // The ids an accepted send is answered with.
  struct AcceptedSend {
    std::string msg_id;
    std::string turn_id;
  };
  // send_message from the row's read to the message stored and announced,
  // the turn claimed and handed to its preparation, which goes on after the
  // answer and starts it on `turn_executor` (or ends a turn that cannot
  // start): the ids to answer with, or the refusal.
  base::Task<ConversationResult<AcceptedSend>> accept_message(
      std::string user_id, std::string conversation_id, api_types::SendMessageRequest request,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
      boost::asio::any_io_executor turn_executor, std::int64_t started,
      std::optional<TurnEndSender> on_end) const;

  // The options of the conversation's ACP agent running in
  // `task_manager`; none when no ACP agent runs for it there.
  base::Task<std::optional<AgentOptionsMemory::Options>> running_agent_options(
      const std::shared_ptr<ai_agent::IWorkerTaskManager>& task_manager,
      const std::string& id) const;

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
  std::shared_ptr<RowPurge> row_purge_;
  std::shared_ptr<AgentOptionsMemory> options_memory_;
};

}  // namespace quroui::conversation
