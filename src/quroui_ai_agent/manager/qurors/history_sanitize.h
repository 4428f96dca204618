// The cleaning of a saved engine session before it is resumed: an
// assistant message that only asked for tool calls nobody answered (the
// backend stopped between the call and its result) would make the next
// request invalid, so it is dropped.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "quro_types/message.h"

namespace quroui::ai_agent {

// Whether `message` is an assistant message with at least one tool_use
// whose id is not in `answered`, and no text block that is non-empty after
// trimming Unicode white space. tool_result and thinking blocks play no
// part; a message without blocks is kept.
bool is_orphaned_assistant_tool_call(const quro::types::Message& message,
                                     const std::set<std::string, std::less<>>& answered);

// Removes, in place and keeping the order of the rest, every message for
// which is_orphaned_assistant_tool_call holds, where `answered` is the set
// of tool_use_ids of every tool_result block of the list (any role).
// Returns how many were removed.
std::size_t sanitize_session_messages(std::vector<quro::types::Message>& messages);

}  // namespace quroui::ai_agent
