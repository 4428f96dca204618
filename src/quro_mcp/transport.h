// The interface every MCP transport implements (stdio, SSE, streamable
// HTTP), so that the manager and the tool proxies need not know how a server
// is reached.
//
// Contract shared by every implementation:
//   - `request` yields the server's answer to that request: an answer that
//     carries `error` becomes McpError::json_rpc(code, message) (its data is
//     dropped; see `answer_or_error` in protocol.h); an answer without
//     `error` is returned even when it has no `result`.
//   - A message from the server that carries `method` (its own request or
//     notification) is never taken as an answer; it is skipped.
//   - A request waits at most kRequestTimeout for its answer, then fails
//     with `request_timed_out(limit)`.
//   - Every member may be called from several tasks at once. Requests
//     waiting at the same time on one transport have distinct ids (the
//     callers choose them).
//   - `close` ends the connection; afterwards every request and notification
//     fails.
//   - A failure of the connection itself carries its McpErrorCause (see
//     protocol.h), so that callers can tell a refused start, a dead server,
//     a refusal by status and an unreadable answer apart without parsing
//     texts.
//   - No single line, event or reply body is gathered beyond
//     kMaxMessageBytes; a server that sends one fails the exchange (cause
//     TooLarge).
#pragma once

#include <chrono>
#include <expected>

#include "base/task.h"
#include "quro_mcp/protocol.h"

namespace quro::mcp {

// The longest a request waits for its answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{600000};

// The error of a request whose answer did not come within `limit`:
// "Transport error: Request timed out after 600000 ms".
McpError request_timed_out(std::chrono::milliseconds limit = kRequestTimeout);

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Sends one request (it has an id) and yields the answer to it.
  virtual base::Task<std::expected<JsonRpcResponse, McpError>> request(JsonRpcRequest request) = 0;

  // Sends one notification (no id); no answer is awaited.
  virtual base::Task<std::expected<void, McpError>> notify(JsonRpcRequest notification) = 0;

  // Ends the connection.
  virtual base::Task<std::expected<void, McpError>> close() = 0;
};

}  // namespace quro::mcp
