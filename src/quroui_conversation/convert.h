// The stored rows of conversations, messages, search hits and artifacts
// turned into the records the API answers with. Each conversion parses the
// JSON and enumeration texts the database holds and fails with
// ConversationError::Internal on a value it cannot read; none of them
// touches the database or shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "quroui_api_types/conversation.h"
#include "quroui_conversation/error.h"
#include "quroui_db/models/conversation.h"
#include "quroui_db/models/conversation_artifact.h"
#include "quroui_db/models/message.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::conversation {

// Tool messages whose stored content is longer than this many bytes are
// shortened in the compact message list.
inline constexpr std::size_t kCompactContentThreshold = 65536;
// Strings longer than this many characters (Unicode scalar values) are cut
// to this length in the compact form.
inline constexpr std::size_t kCompactStringLimit = 4096;
inline constexpr std::string_view kTruncationMarker = "\n...[truncated]";

// The value of enumeration E whose wire name is `text`, or Internal
// "Invalid enum value '{text}': unknown variant `…`, expected one of …".
template <base::JsonEnum E>
ConversationResult<E> string_to_enum(std::string_view text) {
  if (auto value = base::from_wire_name<E>(text)) return *value;
  return std::unexpected(ConversationError::internal("Invalid enum value '" + std::string(text) +
                                                     "': " + base::unknown_enum_variant<E>(text)));
}

// The row as the API shows it: `extra` parsed (Internal "Invalid extra
// JSON: …" when it does not parse), then as row_to_response_with_extra.
ConversationResult<api_types::ConversationResponse> row_to_response(
    db::models::ConversationRow row, const std::filesystem::path& workspace_root);

// The same with `extra` already parsed (and possibly repaired). Sets
// "is_temporary_workspace" on an object `extra` (true when its "workspace"
// lies inside `workspace_root`, compared by whole components); the access
// tokens of the team and guide tool servers stored in `extra` are left out
// of the answer. A missing or empty status reads as finished; `runtime` is
// left absent.
ConversationResult<api_types::ConversationResponse> row_to_response_with_extra(
    db::models::ConversationRow row, base::Json extra, const std::filesystem::path& workspace_root);

// The message with its full content.
ConversationResult<api_types::MessageResponse> row_to_message_response(
    db::models::MessageRow row);

// The message in the compact list form: a tool_call, tool_group or
// acp_tool_call message whose stored content is longer than
// kCompactContentThreshold bytes has its long strings cut, and an object
// content that was cut gets "_compact" {"truncated": true,
// "original_size": <stored bytes>, "preview_chars": 4096}.
ConversationResult<api_types::MessageResponse> row_to_message_response_compact(
    db::models::MessageRow row);

// Cuts, depth first, every string of more than kCompactStringLimit
// characters to that many characters plus kTruncationMarker; sets
// `truncated` when it cut any.
void truncate_large_strings(base::Json& value, bool& truncated);

// One hit of the message search, with its conversation.
ConversationResult<api_types::MessageSearchItem> search_row_to_item(
    db::MessageSearchRow row, const std::filesystem::path& workspace_root);

// The preview of a message content: its non-blank strings (trimmed, depth
// first, object members in key order) joined by single spaces, white space
// runs collapsed; the raw text collapsed the same way when the content is
// not JSON or holds no such string.
std::string extract_preview_text(std::string_view content);

ConversationResult<api_types::ConversationArtifactResponse> row_to_artifact_response(
    db::models::ConversationArtifactRow row);

}  // namespace quroui::conversation
