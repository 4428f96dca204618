// Closing, once per process start, the agent text and thinking rows that a
// previous run left in "work" or "pending": no turn of this process will
// ever finish them. Each is set "finish"; a row without visible output is
// also hidden, so the conversation shows no empty bubble.
//
// The recovery (ConversationService::recover_stale_runtime_state_on_startup)
// touches message rows only: conversation rows, the in-memory runtime state
// and the event stream are left alone.
#pragma once

#include <string_view>

#include "quroui_db/models/message.h"

namespace quroui::conversation {

// The log target of the recovery.
inline constexpr std::string_view kStartupRecoveryTarget = "quroui_conversation::startup_recovery";

// The verdict on one stale row.
enum class RecoveryAction {
  FinishVisibleOutput,     // closed as it is
  FinishEmptyPlaceholder,  // closed and hidden
};
// "FinishVisibleOutput", "FinishEmptyPlaceholder".
std::string_view debug_name(RecoveryAction action);

// Visible output is a JSON object whose "content" is a string that is not
// blank (Unicode white space trimmed), or content that is not JSON at all
// and not blank. Every other JSON value (a bare string included) is an
// empty placeholder.
RecoveryAction classify_recovery_action(const db::models::MessageRow& row);

}  // namespace quroui::conversation
