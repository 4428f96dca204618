// Splitting a one-line stdio command ("npx -y pkg /tmp") into its program
// and arguments, so that a command pasted whole from a README runs. Only
// commands whose first word is a known launcher are split: a program path
// with blanks in it (an application folder) must stay whole.
#pragma once

#include "quroui_api_types/mcp.h"
#include "quroui_mcp/error.h"

namespace quroui::mcp {

// The transport as it is, unless it is stdio without arguments whose
// command, trimmed of Unicode white space, holds white space and starts
// with one of npx, uvx, uv, pnpx, bunx, node, deno, python, python3 (exact,
// after dropping quote characters around that first word), or with a path
// whose last component is one ("/usr/bin/node server.js"). Such a command
// is split into words the way a POSIX shell would without expansions:
// single quotes keep everything, double quotes let a backslash escape the
// next character, a backslash outside quotes takes the next character as
// it is, and an empty quoted word standing alone is no word. With at least
// two words the first becomes the command and the rest the arguments (env
// kept); otherwise the transport is returned as it came, untrimmed. A quote
// left open fails with InvalidTransport "Unterminated quoted command
// string".
McpResult<api_types::McpTransport> normalize_transport(api_types::McpTransport transport);

}  // namespace quroui::mcp
