// `mcp-guide-stdio`: the MCP server a solo conversation's agent runs on its
// standard streams. It publishes the guide's twelve tools and forwards each
// call as one POST /tool to the guide server on 127.0.0.1, with the bearer
// token and the conversation's identity from the environment
// (QURO_MCP_PORT and QURO_MCP_TOKEN required; QURO_MCP_BACKEND,
// QURO_MCP_CONVERSATION_ID, QURO_MCP_USER_ID empty when unset).
//
// The body is {"args", "backend", "conversation_id", "tool", "user_id"},
// keys sorted, absent optional arguments as null. Connecting may take 5 s,
// the whole exchange 60 s. Only a request that never reached the server (no
// connection) is tried again, after 1, 2 and 3 s: once a request was sent
// the guide may have acted on it, so a time-out then ends the call with
// MCP_HTTP_CONNECT_OR_TIMEOUT instead of running the tool twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "base/json.h"
#include "base/task.h"
#include "quroui_app/commands/error.h"

namespace pellixcore::commands {

struct GuideEnv {
  std::uint16_t port = 0;
  std::string token;
  std::string backend;
  std::string conversation_id;
  std::string user_id;
};

std::expected<GuideEnv, CliBoundaryError> guide_env_from_process();

// The guide's reply body (status 2xx) to a call of `tool` as a tool result.
base::Json guide_reply_to_tool_result(std::string_view tool, std::string_view body);

base::Task<std::expected<void, CliBoundaryError>> run_team_guide();

}  // namespace pellixcore::commands
