// How the agent routes answer an AgentError: one conversion at the HTTP
// edge into the common ApiError (its status, code and client text).
// Failures of the agent process or the ACP connection are reduced to fixed
// sentences: exit codes, signals, stderr, session ids, method names and the
// agent's own error text never reach the client (they stay in the log
// text of the error).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/protocol/error.h"
#include "base/http_response.h"
#include "base/json.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"

namespace quroui::ai_agent {

// Variant by variant: BadRequest 400, Unauthorized 401, Forbidden 403,
// NotFound 404, Conflict 409, BadGateway 502, Timeout 504 (GatewayTimeout),
// RateLimited 429, ConversationArchived 410, WorkspacePathRuntimeUnavailable
// 400, Internal 500, each with its own text. An ACP error maps by kind: the
// process failures, an internal agent error, a lost connection and a
// handshake timeout are 502; authentication required is 401 "Agent
// requires authentication"; an unknown session 404; an unsupported method
// and bad parameters 400; each carries acp_error_public_message.
common::ApiError agent_error_to_api_error(AgentError error);

// The client-facing sentence of an ACP failure ("Agent process is
// unavailable.", "Agent requires authentication.", "Agent internal error
// (code -32603)", ...).
std::string acp_error_public_message(const AcpError& error);

// How the agent routes answer a service result: 200 with
// {"success":true,"data":…}, or the error as agent_error_to_api_error maps
// it.
template <class T>
base::HttpResponse agent_answer(std::expected<T, AgentError> result) {
  if (!result) return agent_error_to_api_error(std::move(result.error())).into_response();
  return base::json_response(200,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}

// The same for a result without data: 200 with {"success":true} alone.
base::HttpResponse agent_answer(std::expected<void, AgentError> result);

}  // namespace quroui::ai_agent
