#include "quroui_ai_agent/error.h"

#include <fmt/format.h>

#include <iterator>

namespace quroui::ai_agent {

AgentError AgentError::acp(AcpError error) {
  AgentError e(Kind::Acp, {});
  e.acp_ = std::move(error);
  return e;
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
