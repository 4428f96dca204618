// `mcp-team-stdio`: the MCP server a team member's agent runs on its
// standard streams. It publishes the ten team tools and forwards each call
// to the team session's MCP listener on 127.0.0.1 over a connection of its
// own: an `initialize` frame with the slot's token and id (its answer is
// not looked at), then the `tools/call` frame, then the answer, mapped to a
// tool result. Environment: TEAM_MCP_PORT, TEAM_MCP_TOKEN,
// TEAM_AGENT_SLOT_ID, all required.
//
// Limits: connecting may take 5 s (MCP_TCP_CONNECT_FAILED), the whole
// exchange after it 60 s (MCP_TCP_READ_FAILED), so that a listener that
// accepts and never answers cannot hold a call for ever. A local failure is
// reported on standard error and answered as a tool error; the session goes
// on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "base/json.h"
#include "base/task.h"
#include "quroui_app/commands/error.h"

namespace pellixcore::commands {

struct TeamStdioEnv {
  std::uint16_t port = 0;
  std::string token;
  std::string slot_id;
  std::chrono::milliseconds connect_limit{5'000};
  std::chrono::milliseconds exchange_limit{60'000};
};

// TEAM_MCP_PORT, TEAM_MCP_TOKEN, TEAM_AGENT_SLOT_ID read in this order, then
// the port parsed. `subcommand` names the command in the report.
std::expected<TeamStdioEnv, CliBoundaryError> team_env_from_process(std::string_view subcommand);

// One tool call over a fresh connection; always a tool result.
base::Task<base::Json> forward_to_team_listener(TeamStdioEnv env, std::string tool,
                                                base::Json arguments);

// The listener's answer to `tools/call` as a tool result. A failure keeps
// the listener's own text after "local team tool returned an error: ", so
// the agent learns why the call failed and what to do instead.
base::Json team_answer_to_tool_result(std::string_view answer_bytes);

base::Task<std::expected<void, CliBoundaryError>> run_team_stdio();

}  // namespace pellixcore::commands
