// How a failed user turn is shown inside its conversation: an `AgentError`
// or an `AcpError` becomes one `AgentStreamErrorData` with a fixed English
// sentence, a code, the party that has to act, retry and feedback hints, a
// remedy, and the technical text (sanitised) as its detail.
//
// Everything here is pure: no state, no logging, no failure. Whatever the
// input, the answer is a complete record, at worst the fallback ("The
// upstream Agent failed while handling the request", UNKNOWN_UPSTREAM_ERROR,
// retry and send feedback).
//
//   const auto failure = AgentSendError::from_agent_error_ref(error);
//   base::Json payload = base::to_value(failure.stream_error);  // the error event's data
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/protocol/error.h"
#include "quroui_api_types/agent_error.h"

namespace quroui::ai_agent {

// What a text rule recognised in an error text. `message` is one of the
// fixed sentences of this file (static storage).
struct ErrorClassification {
  std::string_view message;
  api_types::AgentErrorCode code;
  api_types::AgentErrorResolutionKind resolution_kind;
  std::optional<api_types::AgentErrorResolutionTarget> resolution_target;
  api_types::AgentErrorOwnership ownership;
  bool retryable;
  bool feedback_recommended;

  friend bool operator==(const ErrorClassification&, const ErrorClassification&) = default;
};

// The record shown for a failed send. Every constructor but `make` fills
// message, code, ownership, detail (possibly empty), retryable,
// feedback_recommended and resolution; `workspacePath` is set only for a
// workspace path that is unavailable while the agent runs.
struct AgentSendError {
  api_types::AgentStreamErrorData stream_error;

  // A record from its parts. A given detail is passed through
  // `sanitize_error_detail`; an absent one stays absent, as does
  // `workspacePath`.
  static AgentSendError make(std::string message, api_types::AgentErrorCode code,
                             api_types::AgentErrorOwnership ownership,
                             std::optional<std::string_view> detail, bool retryable,
                             bool feedback_recommended, api_types::AgentErrorResolution resolution);

  // The same record as `from_agent_error_ref`, taking the error over.
  static AgentSendError from_agent_error(AgentError error);

  // The classification of an agent-layer error. Its detail is the error's
  // public message; a BadGateway's text is also searched by the text rules
  // (agent lifecycle, then provider, then a busy conversation).
  static AgentSendError from_agent_error_ref(const AgentError& error);

  // The classification of a protocol error by its variant. Its detail is the
  // display text, except for AgentInternal, whose detail is "Agent internal
  // error (code N)" followed by the agent's own words (its data's texts and
  // its message, each once, joined by " / ", after ": "), when it said any
  // besides the standard JSON-RPC message. Only an AgentInternal with the
  // JSON-RPC internal error code (-32603) or an HTTP error status is
  // searched by the text rules, its data's texts before its message.
  // Two variants get a record of their own: a Disconnected that carries an
  // exit code or signal is from_process_exit with the detail "Agent process
  // exited (…)" and the stderr line that says why (as for StartupCrash);
  // LineTooLong says, in its sentence, the limit the agent's line exceeded
  // (USER_AGENT_DISCONNECTED, retryable, resolution retry).
  static AgentSendError from_acp_error_ref(const AcpError& error);

  // The record of a turn whose agent process ended under it. The sentence
  // says how it ended (the signal that ended it, else its exit status) and
  // that the next message starts the agent again: USER_AGENT_DISCONNECTED,
  // ownership user_agent, retryable, no feedback, resolution retry; `detail`
  // (sanitised) is the technical text.
  static AgentSendError from_process_exit(std::optional<int> exit_code, std::optional<int> signal,
                                          std::string_view detail);

  // The display text: the record's sentence.
  const std::string& to_string() const { return stream_error.message; }
};

// The agent-lifecycle rule that `lower` (an ASCII-lower-cased text) matches
// first: a crash before the handshake, an exited process, a handshake
// timeout, a failed ACP initialisation, a protocol mismatch, no previous
// session, a lost MCP server, an unknown session ("session not found", or
// "session <id> not found"), a missing binary, a
// missing command or environment variable. Nothing when none matches.
std::optional<ErrorClassification> classify_agent_lifecycle(std::string_view lower);

// The model-provider rule that `lower` (an ASCII-lower-cased text) matches
// first, in the order billing, permission, authentication, configuration,
// unsupported model, context size, tool schema, unknown model, endpoint,
// rate limit, empty response, timeout, network, invalid request, server
// error, other provider error. Needles are plain substrings: "402" also
// matches inside "4023". Nothing when none matches.
std::optional<ErrorClassification> classify_provider_text(std::string_view lower);

}  // namespace quroui::ai_agent
