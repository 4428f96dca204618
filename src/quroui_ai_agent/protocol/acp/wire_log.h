// The ACP wire log: one structured log event per JSON-RPC message that
// crosses an agent connection, saying what crossed (direction, method, size,
// whether it was JSON, its session and update kind) but never its content.
//
//   if (wire_log_enabled(WireDirection::ClientRequest, "session/new")) {
//     log_client_request("session/new", json_str(request));
//   }
//
// Every event has the target "quroui_ai_agent::protocol::acp". The prompt
// request and its answer, and the chatty update kinds (message and thought
// chunks, tool calls and their updates, plans) are DEBUG; everything else is
// INFO, so the default filter shows the handshake, session changes,
// cancellations and permission traffic. Callers ask `wire_log_enabled` first
// and build no payload text for an event nobody will see.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_rpc.h"
#include "base/logging.h"
#include "base/record.h"

namespace quroui::ai_agent::acp {

inline constexpr std::string_view kWireLogTarget = "quroui_ai_agent::protocol::acp";

enum class WireDirection {
  ClientRequest,   // "client_request"
  AgentResponse,   // "agent_response"
  ClientNotify,    // "client_notify"
  AgentNotify,     // "agent_notify"
  AgentRequest,    // "agent_request"
  ClientResponse,  // "client_response"
};

// What the log keeps of one payload.
struct AcpLogSummary {
  std::optional<std::string> session_id;           // "/sessionId", else "/session_id"
  std::optional<std::string> session_update_kind;  // "/update/sessionUpdate", else snake case
  std::size_t payload_bytes = 0;
  bool payload_json = false;

  static AcpLogSummary from_payload(std::string_view payload);
};

// The string at the first pointer that holds one, else at the second; none
// when neither does (a number or an object at the first does not stop the
// lookup).
std::optional<std::string> string_pointer(const base::Json& value, std::string_view first,
                                          std::string_view second);

// The JSON text of a record as it goes on the wire. Writing a record cannot
// fail here (invalid UTF-8 is replaced), so there is no error text to give.
template <class T>
std::string json_str(const T& record) {
  return base::write_json(record);
}

// The result's JSON text, or the error's debug text (not JSON, so an error
// answer is logged with payload_json false and no session).
std::string json_or_err(const std::expected<base::Json, base::RpcError>& outcome);

// The level of an event: DEBUG for "session/prompt" requests and answers and
// for the chatty update kinds of "session/update" (`update_kind` is the
// camel-case "/update/sessionUpdate" value), INFO otherwise.
base::log::Level wire_log_level(WireDirection direction, std::string_view method,
                                std::optional<std::string_view> update_kind = std::nullopt);

// Whether an event of this kind reaches any log output.
bool wire_log_enabled(WireDirection direction, std::string_view method,
                      std::optional<std::string_view> update_kind = std::nullopt);

void log_client_request(std::string_view method, std::string_view payload);
void log_agent_response(std::string_view method, std::string_view payload);
void log_client_notify(std::string_view method, std::string_view payload);
void log_agent_notify(std::string_view method, std::string_view payload);
void log_agent_request(std::string_view method, std::string_view payload);
void log_client_response(std::string_view method, std::string_view payload);

}  // namespace quroui::ai_agent::acp
