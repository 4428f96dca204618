#include "quroui_ai_agent/error.h"

#include <fmt/format.h>

#include <iterator>

namespace quroui::ai_agent {

AgentError AgentError::acp(AcpError error) {
  AgentError e(Kind::Acp, {});
  e.acp_ = std::move(error);
  return e;
}

namespace {
constexpr std::string_view kDeletedAgentPrefix = "the conversation's agent ";
constexpr std::string_view kDeletedAgentRest =
    " no longer exists; choose another agent and start a new conversation with it";
}  // namespace

AgentError AgentError::agent_deleted(std::string_view agent_id) {
  return not_found(fmt::format("{}{}{}", kDeletedAgentPrefix, agent_id, kDeletedAgentRest));
}

bool AgentError::is_agent_deleted() const {
  return kind_ == Kind::NotFound && text_.starts_with(kDeletedAgentPrefix) &&
         text_.ends_with(kDeletedAgentRest);
}

std::string AgentError::to_string() const {
  if (kind_ == Kind::RateLimited || kind_ == Kind::Acp) return public_message();
  // Indexed by Kind, in its declaration order.
  static constexpr std::string_view kPrefixes[] = {
      "Bad request: ",
      "Unauthorized: ",
      "Forbidden: ",
      "Not found: ",
      "Conflict: ",
      "Bad gateway: ",
      "Timeout: ",
      "",  // RateLimited
      "Conversation archived: ",
      "Workspace path is unavailable during execution: ",
      "Internal error: ",
      "",  // Acp
  };
  static_assert(std::size(kPrefixes) == static_cast<std::size_t>(Kind::Acp) + 1);
  return fmt::format("{}{}", kPrefixes[static_cast<std::size_t>(kind_)], text_);
}

std::string AgentError::public_message() const {
  switch (kind_) {
    case Kind::RateLimited:
      return "Rate limited";
    case Kind::Acp:
      return acp_ ? acp_->to_string() : std::string();
    default:
      return text_;
  }
}

}  // namespace quroui::ai_agent
