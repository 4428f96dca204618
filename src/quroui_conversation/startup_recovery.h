// Closing, once per process start, the agent text, thinking and ACP tool
// call rows that a previous run left in "work" or "pending": no turn of
// this process will ever finish them. A run that left them so was killed
// (SIGKILL, a crash, a power cut) or stopped before its turns ended: a
// stop that gets to end a turn closes its rows itself.
//
// A text row that holds part of a reply is set "error", as a stop leaves
// the reply it ends, and a thinking row "finish"; a row without visible
// output is set "finish" and hidden, so the conversation shows no empty
// bubble. A tool call that was still running (or waiting for a permission
// answer) never finished either: it is set "error" and its stored status
// "failed", as the agent reports a failed call, so the history stops
// showing a tool at work. Each conversation with such rows also gets one
// error tip after them, in the words a stop's end of a turn shows ("Agent
// killed", which the chat of a chat-bot reply cut so is told too): the
// history says that the reply was cut off, not finished. Its rows are
// closed only together with that tip.
//
// The recovery (ConversationService::recover_stale_runtime_state_on_startup)
// touches message rows only: conversation rows, the in-memory runtime state
// and the event stream are left alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quroui_db/models/message.h"

namespace quroui::conversation {

// The log target of the recovery.
inline constexpr std::string_view kStartupRecoveryTarget = "quroui_conversation::startup_recovery";

// The verdict on one stale row.
enum class RecoveryAction {
  FinishVisibleOutput,     // a thinking row, closed as it is
  FinishEmptyPlaceholder,  // closed and hidden
  FailOpenToolCall,        // an ACP tool call closed as failed
  FailCutText,             // part of a reply, closed as cut off
};
// "FinishVisibleOutput", "FinishEmptyPlaceholder", "FailOpenToolCall",
// "FailCutText".
std::string_view debug_name(RecoveryAction action);

// Visible output is a JSON object whose "content" is a string that is not
// blank (Unicode white space trimmed), or content that is not JSON at all
// and not blank. Every other JSON value (a bare string included) is an
// empty placeholder. Visible output of a "text" row is FailCutText, of any
// other row FinishVisibleOutput. An "acp_tool_call" row is
// FailOpenToolCall.
RecoveryAction classify_recovery_action(const db::models::MessageRow& row);

// The error tip that follows a reply cut short in `conversation_id`, made
// at `created_at`.
db::models::MessageRow cut_reply_note(const std::string& conversation_id, std::int64_t created_at);

// The stored content of an ACP tool call row with the call's status
// "failed"; content that is not such a record is kept as it is.
std::string failed_tool_call_content(const std::string& content);

}  // namespace quroui::conversation
