// The records of the MCP server catalogue: how an entry reaches its server
// (McpServerTransport, stored in two columns), one entry (McpServer, read
// from its row) and its tools. Plain synchronous functions; every failure
// is an McpError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_api_types/mcp.h"
#include "quroui_db/models/mcp_server.h"
#include "quroui_mcp/error.h"

namespace quroui::mcp {

using api_types::McpServerStatus;
using McpTool = api_types::McpToolResponse;

// The catalogue's transport: the three variants and fields of the API
// record. A row keeps the variant in `transport_type` ("stdio", "sse",
// "http") and the fields in `transport_config`.
class McpServerTransport {
 public:
  explicit McpServerTransport(api_types::McpTransport transport)
      : transport_(std::move(transport)) {}

  // Reads the two columns. Config text that is not JSON fails with Json
  // whatever the type word. By the word (exact): "sse" and "http" need a
  // string "url" ("sse: missing url" / "http: missing url"), "stdio" a
  // string "command" ("stdio: missing command"), all InvalidTransport; an
  // unknown word is InvalidTransport "unknown transport type: {word}".
  // Lenient otherwise: the string members of an object "headers"/"env" and
  // the string elements of an array "args" are kept, anything else in them
  // is skipped, and a missing or mistyped map or list is empty.
  static McpResult<McpServerTransport> from_db(std::string_view transport_type,
                                               std::string_view transport_config);

  // The `transport_type` word of the variant.
  std::string_view type_word() const;
  // The `transport_config` text: compact JSON, keys in ascending order at
  // every level, no type key; stdio always writes "args", "command" and
  // "env", the others "headers" and "url", empty ones included. Never
  // fails: text that is not UTF-8 is written with U+FFFD in its place.
  std::string to_config_json() const;

  const api_types::McpTransport& api() const& { return transport_; }
  api_types::McpTransport api() && { return std::move(transport_); }

  friend bool operator==(const McpServerTransport&, const McpServerTransport&) = default;

 private:
  api_types::McpTransport transport_;
};

// Reads a stored tools column: none or empty text is no tools; anything
// else must be a JSON array of tool objects ("name" required), else Json
// with the reader's message.
McpResult<std::vector<McpTool>> read_tools_column(const std::optional<std::string>& tools);

// "connected", "error" and "testing" are those; every other text,
// "disconnected" and differently cased words included, is Disconnected.
McpServerStatus status_from_db(std::string_view text);

// One catalogue entry. The row's `deleted_at` does not reach it.
struct McpServer {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  McpServerTransport transport;
  std::vector<McpTool> tools;
  McpServerStatus last_test_status = McpServerStatus::Disconnected;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Fails with the transport's or the tools column's error.
  static McpResult<McpServer> from_row(db::models::McpServerRow row);
  // Every field copied; an empty tool list becomes an absent one.
  api_types::McpServerResponse into_response() &&;
};

}  // namespace quroui::mcp
