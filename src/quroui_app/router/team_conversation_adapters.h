// The application's side of the team runtime's host ports: one object
// implements the turn, cancel, lookup, provisioning and projection-store
// ports over the conversation service, built once with the services
// (AppServices::team_adapters) and handed to every team session as shared
// interface pointers to that same object. It keeps no state between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quroui_conversation/error.h"
#include "quroui_conversation/service.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_team/ports.h"
#include "quroui_team/projection.h"

namespace quroui::app::router {

// A refused claim or a storage conflict (Busy) is Skipped with the busy
// text alone; everything else Failed with the error's display text.
team::AgentTurnExecutionError map_conversation_turn_error(conversation::ConversationError error);

// The application's conversion of a conversation failure into a team one:
// not found is InvalidRequest "conversation not found: {id}", not found
// with a reason InvalidRequest with the reason, Forbidden keeps its text,
// the two workspace-path errors keep their kind and path, and the rest is
// InvalidRequest with the display text.
team::TeamError team_error_from_conversation(const conversation::ConversationError& error);

class TeamConversationAdapters final : public team::AgentTurnExecutionPort,
                                       public team::AgentTurnCancellationPort,
                                       public team::TeamConversationLookupPort,
                                       public team::TeamConversationProvisioningPort,
                                       public team::TeamProjectionMessageStore {
 public:
  // `conversations` is copied; its runtime state, task manager and
  // broadcaster are the ones the turns, cancels and announcements use.
  TeamConversationAdapters(conversation::ConversationService conversations,
                           std::shared_ptr<db::IAcpSessionRepository> acp_sessions,
                           std::shared_ptr<db::IConversationRepository> conversation_repo,
                           std::shared_ptr<realtime::EventBroadcaster> events,
                           std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager);

  // --- turns -------------------------------------------------------------------
  base::Task<team::AgentTurnResult<team::AgentTurnOutcome>> run_agent_turn(
      team::AgentTurnRequest request) override;
  base::Task<team::AgentTurnResult<void>> cancel_agent_turn(std::string user_id,
                                                            std::string conversation_id,
                                                            std::string turn_id) override;

  // --- lookup ------------------------------------------------------------------
  base::Task<team::TeamResult<std::optional<team::TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id) override;

  // --- provisioning --------------------------------------------------------------
  base::Task<team::TeamResult<std::pair<std::string, std::string>>> create_team_conversation(
      team::TeamConversationCreateRequest request) override;
  base::Task<team::TeamResult<void>> adopt_team_conversation(
      team::TeamConversationAdoptRequest request) override;
  base::Task<team::TeamResult<std::optional<base::Json>>> conversation_extra(
      std::string conversation_id) override;
  base::Task<team::TeamResult<std::optional<std::string>>> conversation_workspace(
      std::string conversation_id) override;
  base::Task<team::TeamResult<std::string>> create_team_temp_workspace(std::string id) override;
  base::Task<team::TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                          base::Json patch) override;
  base::Task<team::TeamResult<void>> save_acp_runtime_mode(std::string conversation_id,
                                                           std::string mode_id) override;
  base::Task<team::TeamResult<void>> warmup_agent_process(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) override;
  base::Task<team::TeamResult<void>> delete_team_conversation(std::string user_id,
                                                              std::string conversation_id) override;

  // --- projection store ------------------------------------------------------------
  std::string mint_message_id() override;
  base::Task<team::TeamResult<std::optional<db::models::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string message_id, std::string message_type) override;
  base::Task<team::TeamResult<void>> insert_projected_message(db::models::MessageRow row) override;

 private:
  conversation::ConversationService conversations_;
  std::shared_ptr<db::IAcpSessionRepository> acp_sessions_;
  std::shared_ptr<db::IConversationRepository> conversation_repo_;
  std::shared_ptr<realtime::EventBroadcaster> events_;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
};

}  // namespace quroui::app::router
