// The one error of every scheduled-jobs operation. Each variant has a fixed
// display text (message()); at the HTTP edge it becomes an ApiError through
// cron_error_to_api_error (routes).
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "quroui_conversation/error.h"
#include "quroui_db/error.h"

namespace quroui::cron {

class CronError {
 public:
  enum class Kind {
    NotFound,                         // "Cron job not found: {}" (the job id)
    InvalidSchedule,                  // "Invalid schedule: {}"
    InvalidCronExpression,            // "Invalid cron expression: {}"
    InvalidExecutionMode,             // "Invalid execution mode: {}"
    InvalidCreatedBy,                 // "Invalid created-by value: {}"
    InvalidJobStatus,                 // "Invalid job status: {}"
    InvalidTimezone,                  // "Invalid timezone: {}"
    InvalidSkillContent,              // "Invalid skill content: {}"
    InvalidAgentConfig,               // "Invalid agent config: {}"
    Scheduler,                        // "Scheduler error: {}"
    WorkspacePathUnavailable,         // "Workspace path is unavailable: {}" (the path)
    WorkspacePathRuntimeUnavailable,  // "Workspace path is unavailable during execution: {}"
    Conversation,                     // the wrapped ConversationError's text
    Database,                         // the wrapped DbError's text
    Json,                             // "JSON error: {}"
  };

  // Every variant but Conversation and Database, built from its text.
  static CronError make(Kind kind, std::string text) { return CronError(kind, std::move(text)); }
  static CronError not_found(std::string id) { return make(Kind::NotFound, std::move(id)); }
  static CronError conversation(conversation::ConversationError error) {
    return CronError(Kind::Conversation, std::move(error));
  }
  static CronError database(db::DbError error) {
    return CronError(Kind::Database, std::move(error));
  }
  // A failed conversation creation: the two workspace variants keep their
  // path; anything else is Scheduler "create conversation: {}".
  static CronError from_conversation_create(const conversation::ConversationError& error);

  Kind kind() const { return kind_; }
  // The payload text of the text variants; empty for the two wrappers.
  const std::string& text() const;
  const conversation::ConversationError* conversation_error() const {
    return std::get_if<conversation::ConversationError>(&payload_);
  }
  const db::DbError* db_error() const { return std::get_if<db::DbError>(&payload_); }

  std::string message() const;

 private:
  CronError(Kind kind, std::variant<std::string, conversation::ConversationError, db::DbError> p)
      : kind_(kind), payload_(std::move(p)) {}

  Kind kind_;
  std::variant<std::string, conversation::ConversationError, db::DbError> payload_;
};

template <class T>
using CronResult = std::expected<T, CronError>;

}  // namespace quroui::cron
