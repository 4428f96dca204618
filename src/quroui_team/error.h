// TeamError: the one error of the team feature. Every fallible operation of
// the team service and runtime returns it. It leaves the component as its
// display text (logs, tool answers to agents, the team.mcpStatus event) or,
// at the HTTP edge, as an ApiError.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "quroui_common/error.h"
#include "quroui_db/error.h"

namespace quroui::team {

class TeamError {
 public:
  // Each kind with its display text.
  enum class Kind {
    TeamNotFound,                     // "Team not found: {}" (the team id)
    AgentNotFound,                    // "Agent not found: {}"
    TaskNotFound,                     // "Task not found: {}"
    InvalidRequest,                   // "Invalid request: {}"
    SlotBusy,                         // "Team slot is busy: {}"
    LeaderOnly,                       // "Leader-only action: {}"
    Forbidden,                        // "Forbidden: {}"
    SessionNotFound,                  // "Session not found: {}"
    BlockedTaskNotFound,              // "Blocked task not found: {}"
    BackendNotAllowed,                // "Backend not allowed: {}"
    AgentNameTaken,                   // "Agent name already taken: {}" (the name)
    WorkspacePathUnavailable,         // "Workspace path is unavailable: {}" (the path)
    WorkspacePathRuntimeUnavailable,  // "Workspace path is unavailable during execution: {}"
    Database,                         // the DbError's own text
    Json,                             // "JSON error: {}" with the reader's message
  };

  static TeamError TeamNotFound(std::string t) { return {Kind::TeamNotFound, std::move(t)}; }
  static TeamError AgentNotFound(std::string t) { return {Kind::AgentNotFound, std::move(t)}; }
  static TeamError TaskNotFound(std::string t) { return {Kind::TaskNotFound, std::move(t)}; }
  static TeamError InvalidRequest(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static TeamError SlotBusy(std::string t) { return {Kind::SlotBusy, std::move(t)}; }
  static TeamError LeaderOnly(std::string t) { return {Kind::LeaderOnly, std::move(t)}; }
  static TeamError Forbidden(std::string t) { return {Kind::Forbidden, std::move(t)}; }
  static TeamError SessionNotFound(std::string t) { return {Kind::SessionNotFound, std::move(t)}; }
  static TeamError BlockedTaskNotFound(std::string t) {
    return {Kind::BlockedTaskNotFound, std::move(t)};
  }
  static TeamError BackendNotAllowed(std::string t) {
    return {Kind::BackendNotAllowed, std::move(t)};
  }
  static TeamError AgentNameTaken(std::string name) {
    return {Kind::AgentNameTaken, std::move(name)};
  }
  static TeamError WorkspacePathUnavailable(std::string path) {
    return {Kind::WorkspacePathUnavailable, std::move(path)};
  }
  static TeamError WorkspacePathRuntimeUnavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(path)};
  }
  // Any repository failure, kept unchanged.
  static TeamError Database(db::DbError error);
  static TeamError Json(std::string reader_message) {
    return {Kind::Json, std::move(reader_message)};
  }
  static TeamError Json(const base::ReadError& error) { return Json(error.message); }

  Kind kind() const { return kind_; }
  // The carried text without the display prefix; for Database the
  // DbError's display text.
  const std::string& text() const { return text_; }
  // The wrapped repository error of Database, else null.
  const db::DbError* db_error() const { return db_error_ ? &*db_error_ : nullptr; }

  // The display text.
  std::string to_string() const;
  // The error at the HTTP edge. The client sees the carried text alone for
  // the not-found kinds (404) and the 400 kinds, the display text for
  // SlotBusy (409) and AgentNameTaken (400), "Forbidden." for LeaderOnly
  // and Forbidden, the workspace answers with their details for the two
  // path kinds, and "Internal server error." for Json. Database goes
  // through db_error_to_api_error: the repository's not found is 404 and
  // conflict 409 with its text, the rest 500.
  common::ApiError to_api_error() const;

 private:
  TeamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<db::DbError> db_error_;
};

template <class T>
using TeamResult = std::expected<T, TeamError>;

}  // namespace quroui::team
