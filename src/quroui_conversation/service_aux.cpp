// The conversation's artifacts and its workspace listing.
#include "base/blocking.h"
#include "base/utf8.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/artifacts.h"
#include "quroui_conversation/convert.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/workspace_browse.h"

namespace quroui::conversation {

using api_types::ConversationArtifactResponse;

base::Task<ConversationResult<std::vector<ConversationArtifactResponse>>>
ConversationService::list_artifacts(std::string id, std::string user_id) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto rows = co_await conversation_repo_->list_artifacts(id);
  if (!rows) co_return std::unexpected(ConversationError::from_db(rows.error()));
  std::vector<ConversationArtifactResponse> artifacts;
  for (auto& row : *rows) {
    auto artifact = row_to_artifact_response(std::move(row));
    if (!artifact) co_return std::unexpected(std::move(artifact.error()));
    artifacts.push_back(std::move(*artifact));
  }
  auto legacy = co_await conversation_repo_->list_legacy_cron_trigger_messages(id);
  if (!legacy) co_return std::unexpected(ConversationError::from_db(legacy.error()));
  for (auto& message : *legacy) {
    // An unreadable legacy message is left out: it is history, not state.
    if (auto artifact = legacy_cron_trigger_to_artifact(std::move(message))) {
      artifacts.push_back(std::move(*artifact));
    }
  }
  sort_artifacts(artifacts);
  co_return artifacts;
}

base::Task<ConversationResult<ConversationArtifactResponse>> ConversationService::update_artifact(
    std::string id, std::string user_id, std::string artifact_id,
    api_types::ConversationArtifactStatus status) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto row = co_await conversation_repo_->update_artifact_status(
      id, artifact_id, std::string(base::wire_name(status)), common::now_ms());
  if (!row) co_return std::unexpected(ConversationError::from_db(row.error()));
  if (!*row) co_return std::unexpected(ConversationError::artifact_not_found(artifact_id));
  auto artifact = row_to_artifact_response(std::move(**row));
  if (!artifact) co_return std::unexpected(std::move(artifact.error()));
  broadcaster_->broadcast(api_types::make_event("conversation.artifact", *artifact));
  co_return std::move(*artifact);
}

base::Task<ConversationResult<std::vector<api_types::WorkspaceEntry>>>
ConversationService::browse_workspace(std::string id, std::string user_id,
                                      api_types::WorkspaceBrowseQuery query) const {
  if (base::trim_unicode(query.path).empty()) {
    co_return std::unexpected(ConversationError::bad_request("path must not be empty"));
  }
  auto row = co_await conversation_repo_->get(id);
  if (!row) {
    co_return std::unexpected(
        ConversationError::internal("Failed to load conversation: " + row.error().message()));
  }
  if (!*row || (*row)->user_id != user_id) {
    co_return std::unexpected(ConversationError::not_found(id));
  }
  auto extra = base::parse_json((*row)->extra);
  if (!extra) {
    co_return std::unexpected(
        ConversationError::internal("Invalid extra JSON: " + extra.error().message));
  }
  std::string workspace;
  if (extra->value.is_object()) {
    auto it = extra->value.find("workspace");
    if (it != extra->value.end() && it->is_string()) {
      workspace = std::string(base::trim_unicode(it->get_ref<const std::string&>()));
    }
  }
  if (workspace.empty()) {
    co_return std::unexpected(
        ConversationError::bad_request("Conversation has no workspace assigned"));
  }
  // The whole listing is one job on the blocking pool: the I/O threads
  // never wait on the file system.
  auto job = [workspace = std::move(workspace), path = std::move(query.path),
              search = std::move(query.search)] {
    return browse_workspace_directory(workspace, path, search);
  };
  try {
    co_return co_await base::run_blocking_for(std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(
        ConversationError::internal("Failed to read directory: background task failed"));
  }
}

}  // namespace quroui::conversation
