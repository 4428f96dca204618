// How one ACP turn ended, decided from what the agent answered, what it
// streamed and what it wrote on stderr; and the small pure rules around a
// turn: the slash command a message starts with, the sentence a failure
// shows, the close reason a failed turn leaves behind, and the start-up
// mode and preferences of a new agent.
//
// Everything here is pure (no I/O, no locks, no logging); the agent manager
// runs the turn and calls these to classify it:
//
//   auto events = runtime.subscribe();              // before `start`
//   auto answer = co_await connection.prompt(...);
//   bool empty = is_empty_turn(events);
//   auto stderr_message = empty ? extract_error_message(process.peek_stderr_tail(32)) : nullopt;
//   auto outcome = stderr_message
//       ? PromptOutcome::empty_turn_error(id, classify_empty_turn_stderr_error(*stderr_message))
//       : prompt_outcome_from_stop_reason(id, answer->stop_reason, empty, matched.get());
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_ai_agent/protocol/error.h"
#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/agent_error.h"
#include "quroui_runtime/spawn.h"

namespace quroui::ai_agent {

struct AcpSessionParams;

// How many stderr lines a failed or empty turn examines.
inline constexpr std::size_t kTurnStderrLines = 32;

// How a prompt that the agent answered ended.
struct PromptOutcome {
  enum class Kind {
    Completed,       // visible output, not cancelled
    Cancelled,       // the agent said `cancelled`
    EmptyResponse,   // nothing visible; `tip` says so
    EmptyTurnError,  // nothing visible; stderr named an error (`error`)
  };
  Kind kind = Kind::Completed;
  std::string session_id;
  events::TipsEventData tip;              // EmptyResponse
  api_types::AgentStreamErrorData error;  // EmptyTurnError

  static PromptOutcome completed(std::string session_id);
  static PromptOutcome cancelled(std::string session_id);
  static PromptOutcome empty_response(std::string session_id, events::TipsEventData tip);
  static PromptOutcome empty_turn_error(std::string session_id,
                                        api_types::AgentStreamErrorData error);

  friend bool operator==(const PromptOutcome&, const PromptOutcome&) = default;
};

// Why a turn ended without an outcome: opening the session failed (an
// AgentError) or the prompt request failed (an AcpError).
struct AcpSendFailure {
  std::variant<AgentError, AcpError> failure;

  // The error the caller of the turn gets (from_agent_error_ref or
  // from_acp_error_ref).
  AgentSendError to_agent_send_error() const;
  // The failure as an AgentError (an AcpError wrapped as AgentError::acp).
  AgentError as_agent_error() const;
};

// Whether the events already waiting in `events` (taken without waiting)
// show nothing visible: false at the first content, tool_call,
// acp_tool_call, tool_group, thinking, plan, permission or acp_permission
// event, and false when the receiver reports it lost events (a turn too
// busy for the channel was not empty); true when it runs dry or is closed.
bool is_empty_turn(AgentRuntime::EventReceiver& events);

// Whether events of this type count as visible output of a turn.
bool is_visible_turn_event(events::EventType type);

// The outcome of an answered prompt whose stderr named no error:
// `cancelled` -> Cancelled; otherwise a non-empty turn -> Completed; an
// empty one -> EmptyResponse with a tip of empty content and no params:
//   end_turn           info     "ACP_EMPTY_TURN"
//   max_tokens         warning  "ACP_EMPTY_TURN_MAX_TOKENS"
//   max_turn_requests  warning  "ACP_EMPTY_TURN_MAX_TURN_REQUESTS"
//   refusal            warning  "ACP_EMPTY_TURN_REFUSAL"
// When the message ran a slash command (`matched`) that names its own
// empty-turn tip, an empty turn shows that instead: its code and params,
// type info; a command whose completion behaviour is neutral_tip_on_empty
// keeps the code above but with type info (a command that quietly does its
// work is not a warning).
PromptOutcome prompt_outcome_from_stop_reason(std::string session_id, acp::StopReason stop_reason,
                                              bool empty,
                                              const api_types::SlashCommandItem* matched = nullptr);

// The error record of an empty turn whose stderr said `message`: what
// AgentSendError::from_agent_error_ref gives for AgentError::bad_gateway
// holding it.
api_types::AgentStreamErrorData classify_empty_turn_stderr_error(std::string message);

// The part of `error`'s display text after its first ": ", or all of it
// when it holds none.
std::string user_facing_message(const AgentError& error);

// The close reason a failed turn leaves behind:
//  - the agent process has ended (`exit`): ProcessExited with its exit code
//    or "signal:<n>", and the error extract_error_message finds in
//    `stderr_tail` (empty when none);
//  - else, when `error` carries the generic internal-error sentence of an
//    agent ("Agent internal error (code N)", as an Acp error or inside a
//    BadGateway: "Bad gateway: Agent internal error (code N)") and stderr
//    names an error: Other with that message;
//  - else Other with user_facing_message(error).
CloseReason close_reason_for_failure(const AgentError& error,
                                     const std::optional<runtime::ExitStatus>& exit,
                                     std::string_view stderr_tail);

// The exit code and signal text ("signal:9") of an exit status; both absent
// for no status.
struct DecodedExit {
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;
};
DecodedExit decode_exit_status(const std::optional<runtime::ExitStatus>& status);

// The slash-command item of an advertised command (SlashCommandItem::
// from_advertised with its _meta).
api_types::SlashCommandItem slash_command_item(const acp::AvailableCommand& command);
// Every advertised command's item, in advertised order.
std::vector<api_types::SlashCommandItem> slash_command_items(
    const std::vector<acp::AvailableCommand>& commands);
// The command `message` starts with: after leading Unicode white space, a
// first word "/<name>" (more than the slash) whose <name> equals an
// advertised command's name exactly; the first such command's item.
std::optional<api_types::SlashCommandItem> matched_slash_command(
    std::string_view message, const std::vector<acp::AvailableCommand>& commands);

// The mode a new agent starts in: the saved session's current mode, else
// the conversation's `session_mode`, normalised for the agent
// (normalize_requested_mode); none when that is absent or comes out empty
// (an empty saved mode does not fall back to `session_mode`).
std::optional<std::string> initial_mode_from_params(const AcpSessionParams& params);

// Queues the conversation's `session_mode`, `current_model_id` and
// `thought_level` (each when not blank, trimmed) as start-up seeds of
// category mode, model and thought_level, except where `recorded` (the saved
// selections) already holds "mode", "model", or any of "effort",
// "thinking", "thought_level", "thinking_budget", "reasoning_effort".
void seed_startup_config_preferences(AcpSession& session, const AcpSessionParams& params,
                                     const ConfigSelections& recorded);

}  // namespace quroui::ai_agent
