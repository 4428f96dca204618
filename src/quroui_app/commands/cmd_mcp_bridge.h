// `mcp-bridge`: a transparent pump between an agent speaking MCP with
// Content-Length framing on its standard streams (content_length_frame.h)
// and the team session's MCP listener on 127.0.0.1 (4-byte length frames,
// one connection for the life of the process). The one change it makes:
// the agent's `initialize` request gets the slot's token and id
// (`inject_auth`), so the agent never holds them. Environment:
// TEAM_MCP_PORT, TEAM_MCP_TOKEN, TEAM_AGENT_SLOT_ID, all required.
//
// It ends when either direction ends: the agent closing its input or the
// listener closing the connection is a normal end (status 0), the first
// failure of either direction is reported. A malformed message from the
// agent ends the bridge; nothing is skipped or retried.
#pragma once

#include <expected>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quroui_app/commands/error.h"

namespace pellixcore::commands {

// Sets params.auth_token and params.slot_id (inserting params {} when the
// member is missing), replacing what was there. A message that is not an
// object, or whose params is present but not an object (null included),
// is left as it is.
void inject_auth(base::Json& message, std::string_view token, std::string_view slot_id);

base::Task<std::expected<void, CliBoundaryError>> run_mcp_bridge();

}  // namespace pellixcore::commands
