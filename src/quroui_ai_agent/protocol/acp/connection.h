// The requests the session manager sends to an agent over its ACP
// connection. `AcpProtocol` is the connection to a real agent process; the
// session code depends only on this interface.
//
//   auto opened = co_await connection->new_session({.cwd = workspace});
//   if (!opened) return std::unexpected(AgentError::acp(opened.error()));
//
// Every request waits for the agent's answer; a failed answer is the
// AcpError its JSON-RPC error stands for (AcpError::from_sdk with the
// request's method). Once the connection has ended every request fails with
// AcpError::NotConnected without touching the wire.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_ai_agent/protocol/error.h"

namespace quroui::ai_agent::acp {

template <class T>
using AcpResult = std::expected<T, AcpError>;

class AcpConnection {
 public:
  virtual ~AcpConnection() = default;

  // "session/new".
  virtual base::Task<AcpResult<NewSessionResponse>> new_session(NewSessionRequest request) = 0;
  // "session/load". While it is outstanding the agent's session updates
  // reach the session-event tracker only (they replay history).
  virtual base::Task<AcpResult<LoadSessionResponse>> load_session(LoadSessionRequest request) = 0;
  // "session/prompt"; no time limit of its own: it ends with the agent's
  // answer, or at once when the agent goes away.
  virtual base::Task<AcpResult<PromptResponse>> prompt(PromptRequest request) = 0;
  // "session/set_mode", "session/set_model", "session/set_config_option".
  virtual base::Task<AcpResult<SetSessionModeResponse>> set_mode(SetSessionModeRequest request) = 0;
  virtual base::Task<AcpResult<SetSessionModelResponse>> set_model(
      SetSessionModelRequest request) = 0;
  virtual base::Task<AcpResult<SetSessionConfigOptionResponse>> set_config_option(
      SetSessionConfigOptionRequest request) = 0;
  // "session/cancel" (a notification): sent without waiting; nothing when
  // the connection has ended.
  virtual void cancel(CancelNotification notification) = 0;

  // Success while the connection is up, else AcpError::NotConnected.
  virtual std::expected<void, AcpError> ensure_connected() const = 0;
  // What the agent answered to "initialize" (kept after the connection
  // ended).
  virtual std::optional<InitializeResponse> initialize_response() const = 0;
  virtual std::optional<std::vector<AuthMethod>> auth_methods() const = 0;
  virtual std::optional<AgentCapabilities> agent_capabilities() const = 0;
};

}  // namespace quroui::ai_agent::acp
