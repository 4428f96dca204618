#include "quroui_team/error.h"

#include <fmt/format.h>

namespace quroui::team {

TeamError TeamError::Database(db::DbError error) {
  TeamError e(Kind::Database, error.message());
  e.db_error_ = std::move(error);
  return e;
}

std::string TeamError::to_string() const {
  switch (kind_) {
    case Kind::TeamNotFound:
      return fmt::format("Team not found: {}", text_);
    case Kind::AgentNotFound:
      return fmt::format("Agent not found: {}", text_);
    case Kind::TaskNotFound:
      return fmt::format("Task not found: {}", text_);
    case Kind::InvalidRequest:
      return fmt::format("Invalid request: {}", text_);
    case Kind::SlotBusy:
      return fmt::format("Team slot is busy: {}", text_);
    case Kind::LeaderOnly:
      return fmt::format("Leader-only action: {}", text_);
    case Kind::Forbidden:
      return fmt::format("Forbidden: {}", text_);
    case Kind::SessionNotFound:
      return fmt::format("Session not found: {}", text_);
    case Kind::BlockedTaskNotFound:
      return fmt::format("Blocked task not found: {}", text_);
    case Kind::BackendNotAllowed:
      return fmt::format("Backend not allowed: {}", text_);
    case Kind::AgentNameTaken:
      return fmt::format("Agent name already taken: {}", text_);
    case Kind::WorkspacePathUnavailable:
      return fmt::format("Workspace path is unavailable: {}", text_);
    case Kind::WorkspacePathRuntimeUnavailable:
      return fmt::format("Workspace path is unavailable during execution: {}", text_);
    case Kind::Database:
      return text_;
    case Kind::Json:
      return fmt::format("JSON error: {}", text_);
  }
  return text_;
}

common::ApiError TeamError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::TeamNotFound:
    case Kind::AgentNotFound:
    case Kind::TaskNotFound:
    case Kind::SessionNotFound:
      return ApiError::NotFound(text_);
    case Kind::InvalidRequest:
    case Kind::BlockedTaskNotFound:
    case Kind::BackendNotAllowed:
      return ApiError::BadRequest(text_);
    // These two show the client what is busy or taken, prefix and all.
    case Kind::SlotBusy:
      return ApiError::Conflict(to_string());
    case Kind::AgentNameTaken:
      return ApiError::BadRequest(to_string());
    case Kind::LeaderOnly:
    case Kind::Forbidden:
      return ApiError::Forbidden(text_);
    case Kind::WorkspacePathUnavailable:
      return ApiError::WorkspacePathUnavailable(text_);
    case Kind::WorkspacePathRuntimeUnavailable:
      return ApiError::WorkspacePathRuntimeUnavailable(text_);
    case Kind::Database:
      if (db_error_) return db::db_error_to_api_error(*db_error_);
      return ApiError::Internal(text_);
    case Kind::Json:
      return ApiError::Internal(to_string());
  }
  return ApiError::Internal(to_string());
}

}  // namespace quroui::team
