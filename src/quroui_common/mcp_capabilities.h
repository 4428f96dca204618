// Which MCP transports an ACP agent can take, read from the capabilities it
// reported in its handshake (or that the agent catalogue seeds). Conversation
// creation and the ACP agent factory use it to decide which configured MCP
// servers an agent can be handed.
#pragma once

#include "base/json.h"

namespace quroui::common {

// The MCP transports of one agent. Streamable HTTP has no flag of its own:
// callers treat it as `http`.
struct AcpMcpCapabilities {
  bool stdio = true;
  bool http = false;
  bool sse = false;

  friend bool operator==(const AcpMcpCapabilities&, const AcpMcpCapabilities&) = default;
};

// Reads the MCP object of `capabilities`: the first of "mcp_capabilities",
// "mcpCapabilities" and "mcp" that is present decides, whatever its value.
// Without any of them (a value that is no object, null for "no
// capabilities" included) the agent speaks stdio only. Otherwise `http` and
// `sse` are that object's flags when they are JSON booleans (false
// otherwise), and `stdio` is its "stdio" flag or either of the other two:
// an agent that reaches remote servers is taken to reach local ones too.
AcpMcpCapabilities parse_acp_mcp_capabilities(const base::Json& capabilities);

}  // namespace quroui::common
