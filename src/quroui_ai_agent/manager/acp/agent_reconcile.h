// Bringing a live ACP session in line with what the user wants.
//
// reconcile_session turns waiting start-up preferences into desired
// selections, drops desired modes and models the agent does not offer,
// plans the difference between desired and observed state (mode, model,
// then options) and sends the agent one request per step, each answer
// awaited before the next. Session opening runs it after every successful
// opening, under the session-open lock.
//
//   auto reconciled = co_await reconcile_session(*core, session_id);
//   if (!reconciled && reconciled.error().kind() == AcpError::Kind::SessionNotFound) rebuild();
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_ai_agent/manager/acp/session_core.h"
#include "quroui_ai_agent/protocol/error.h"

namespace quroui::ai_agent {

// At most this many steps per call: an agent that acknowledges a change but
// keeps reporting another value would otherwise be asked forever.
inline constexpr std::size_t kReconcileMaxActions = 8;

// Runs the reconciliation for `session_id`. The session write lock is held
// only while planning and while applying an acknowledged option change
// (which commits); never while a request is in flight. A mode is sent as
// normalize_requested_mode gives it (skipped when empty), a model as
// planned. After an acknowledged option the answer's options are applied,
// the plan is rebuilt, and steps equal to the one just done are dropped from
// it. Succeeds after the plan is done or after the action limit; the only
// error is AcpError::SessionNotFound, which ends the call at once. Every
// other failed request is logged and the next step follows.
base::Task<std::expected<void, AcpError>> reconcile_session(AcpSessionCore& core,
                                                            std::string session_id);

// The "session/set_config_option" request setting `option_id` to `value`:
// the value as text, except that a boolean option given "true" or "false"
// gets the boolean and type "boolean".
acp::SetSessionConfigOptionRequest set_config_option_request(const AcpSession& session,
                                                             std::string session_id,
                                                             std::string option_id,
                                                             std::string value);

// The warn lines for the desired mode and model dropped while planning and
// for start-up seeds that found no option or value.
void log_reconcile_session_plan_results(const AcpSessionCore& core,
                                        std::vector<PendingStartupConfigSeedResult> results,
                                        std::optional<std::string> dropped_mode,
                                        std::optional<std::string> dropped_model);

}  // namespace quroui::ai_agent
