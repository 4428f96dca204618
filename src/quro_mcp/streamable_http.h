// The streamable HTTP transport: every message is the body of one POST to
// the server's URL, and the answer to a request comes back in that POST's
// answer, as one JSON document or as a short event stream. A session id the
// server hands out in "Mcp-Session-Id" is repeated on every later POST.
// Creating the transport sends nothing, and it never opens a stream of its
// own (no GET).
//
// Safety rules beyond the plain protocol:
//   - redirects are followed as redirects.h says: 307 and 308 keep the
//     POST and its body, and none leads the configured header fields to
//     another origin;
//   - a message carrying `method` (a request or notification of the server)
//     inside an event-stream answer is skipped, never taken as the answer;
//     a JSON answer that is such a message fails to read;
//   - a request's whole exchange takes at most `request_timeout`
//     (kRequestTimeout);
//   - a reply body, or one event of an event-stream reply, longer than
//     kMaxMessageBytes fails the request (cause TooLarge).
// Log lines and error texts never show header values.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/task.h"
#include "quro_mcp/protocol.h"
#include "quro_mcp/sse.h"
#include "quro_mcp/transport.h"

namespace quro::mcp {

class StreamableHttpTransport final : public McpTransport {
 public:
  // Cannot fail: a client that cannot be set up fails each send instead.
  StreamableHttpTransport(std::string url, HeaderFields headers,
                          std::chrono::milliseconds request_timeout = kRequestTimeout);

  // The POST of one message: the configured fields, "Content-Type:
  // application/json", "Accept: application/json, text/event-stream" and,
  // once the server gave one, "Mcp-Session-Id".
  base::http::ClientRequest build_request(std::string body) const;

  base::Task<std::expected<JsonRpcResponse, McpError>> request(JsonRpcRequest request) override;
  // Sends the notification; its answer is not examined at all.
  base::Task<std::expected<void, McpError>> notify(JsonRpcRequest notification) override;
  // Does nothing: no request ends the session, and later requests still go
  // out with the stored session id.
  base::Task<std::expected<void, McpError>> close() override;

  // The session id last received, if any.
  std::optional<std::string> session_id() const;

 private:
  base::Task<std::expected<JsonRpcResponse, McpError>> exchange(std::string body);

  std::string url_;
  HeaderFields headers_;
  std::chrono::milliseconds request_timeout_;
  std::expected<base::http::Client, std::string> client_;
  mutable std::mutex session_mu_;
  std::optional<std::string> session_id_;
};

}  // namespace quro::mcp
