#include "quroui_cron/error.h"

#include <fmt/format.h>

namespace quroui::cron {

namespace {
const std::string kCronNoText;
}  // namespace

CronError CronError::from_conversation_create(const conversation::ConversationError& error) {
  using CK = conversation::ConversationError::Kind;
  if (error.kind() == CK::WorkspacePathUnavailable) {
    return make(Kind::WorkspacePathUnavailable, error.reason());
  }
  if (error.kind() == CK::WorkspacePathRuntimeUnavailable) {
    return make(Kind::WorkspacePathRuntimeUnavailable, error.reason());
  }
  return make(Kind::Scheduler, fmt::format("create conversation: {}", error.to_string()));
}

const std::string& CronError::text() const {
  const std::string* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kCronNoText;
}

std::string CronError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("Cron job not found: {}", text());
    case Kind::InvalidSchedule:
      return fmt::format("Invalid schedule: {}", text());
    case Kind::InvalidCronExpression:
      return fmt::format("Invalid cron expression: {}", text());
    case Kind::InvalidExecutionMode:
      return fmt::format("Invalid execution mode: {}", text());
    case Kind::InvalidCreatedBy:
      return fmt::format("Invalid created-by value: {}", text());
    case Kind::InvalidJobStatus:
      return fmt::format("Invalid job status: {}", text());
    case Kind::InvalidTimezone:
      return fmt::format("Invalid timezone: {}", text());
    case Kind::InvalidSkillContent:
      return fmt::format("Invalid skill content: {}", text());
    case Kind::InvalidAgentConfig:
      return fmt::format("Invalid agent config: {}", text());
    case Kind::Scheduler:
      return fmt::format("Scheduler error: {}", text());
    case Kind::WorkspacePathUnavailable:
      return fmt::format("Workspace path is unavailable: {}", text());
    case Kind::WorkspacePathRuntimeUnavailable:
      return fmt::format("Workspace path is unavailable during execution: {}", text());
    case Kind::Conversation:
      return conversation_error()->to_string();
    case Kind::Database:
      return db_error()->message();
    case Kind::Json:
      return fmt::format("JSON error: {}", text());
  }
  return {};
}

}  // namespace quroui::cron
