// Closing, once per process start, the agent text, thinking and ACP tool
// call rows that a previous run left in "work" or "pending": no turn of this
// process will ever finish them. A text or thinking row is set "finish"; one
// without visible output is also hidden, so the conversation shows no empty
// bubble. A tool call that was still running (or waiting for a permission
// answer) when that run ended never finished either: it is set "error" and
// its stored status "failed", as the agent reports a failed call, so the
// history stops showing a tool at work.
//
// The recovery (ConversationService::recover_stale_runtime_state_on_startup)
// touches message rows only: conversation rows, the in-memory runtime state
// and the event stream are left alone.
#pragma once

#include <string>
#include <string_view>

#include "quroui_db/models/message.h"

namespace quroui::conversation {

// The log target of the recovery.
inline constexpr std::string_view kStartupRecoveryTarget = "quroui_conversation::startup_recovery";

// The verdict on one stale row.
enum class RecoveryAction {
  FinishVisibleOutput,     // closed as it is
  FinishEmptyPlaceholder,  // closed and hidden
  FailOpenToolCall,        // an ACP tool call closed as failed
};
// "FinishVisibleOutput", "FinishEmptyPlaceholder", "FailOpenToolCall".
std::string_view debug_name(RecoveryAction action);

// Visible output is a JSON object whose "content" is a string that is not
// blank (Unicode white space trimmed), or content that is not JSON at all
// and not blank. Every other JSON value (a bare string included) is an
// empty placeholder. An "acp_tool_call" row is FailOpenToolCall.
RecoveryAction classify_recovery_action(const db::models::MessageRow& row);

// The stored content of an ACP tool call row with the call's status
// "failed"; content that is not such a record is kept as it is.
std::string failed_tool_call_content(const std::string& content);

}  // namespace quroui::conversation
