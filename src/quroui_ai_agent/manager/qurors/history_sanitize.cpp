#include "quroui_ai_agent/manager/qurors/history_sanitize.h"

#include <algorithm>
#include <variant>

#include "base/utf8.h"

namespace quroui::ai_agent {

bool is_orphaned_assistant_tool_call(const quro::types::Message& message,
                                     const std::set<std::string, std::less<>>& answered) {
  if (message.role != quro::types::Role::Assistant) return false;
  bool unanswered_call = false;
  for (const auto& block : message.content) {
    if (const auto* text = std::get_if<quro::types::TextBlock>(&block)) {
      if (!base::trim_unicode(text->text).empty()) return false;
    } else if (const auto* use = std::get_if<quro::types::ToolUseBlock>(&block)) {
      if (!answered.contains(use->id)) unanswered_call = true;
    }
  }
  return unanswered_call;
}

std::size_t sanitize_session_messages(std::vector<quro::types::Message>& messages) {
  if (messages.empty()) return 0;
  std::set<std::string, std::less<>> answered;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* result = std::get_if<quro::types::ToolResultBlock>(&block)) {
        answered.insert(result->tool_use_id);
      }
    }
  }
  const auto removed = std::erase_if(messages, [&answered](const quro::types::Message& message) {
    return is_orphaned_assistant_tool_call(message, answered);
  });
  return static_cast<std::size_t>(removed);
}

}  // namespace quroui::ai_agent
