// The MCP server catalogue as the API reads and writes it: the transport
// record, one catalogue entry as the routes answer it, its tools, and the
// bodies of the catalogue routes (/api/mcp/servers...).
//
// Unknown keys are ignored everywhere. Reading reports the JSON path of the
// failing field; a missing required key fails with "missing field `x`", a
// key given twice with "duplicate field `x`".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "quroui_common/enums.h"

namespace quroui::api_types {

using McpStringMap = std::map<std::string, std::string>;

// A server started as a child and spoken to over its standard streams.
// "args" and "env" may be missing (empty) but not null; both are left out
// when written empty.
struct McpStdioTransport {
  std::string command;
  std::vector<std::string> args;
  McpStringMap env;

  friend bool operator==(const McpStdioTransport&, const McpStdioTransport&) = default;
};
constexpr auto json_record(base::Tag<McpStdioTransport>) {
  using R = McpStdioTransport;
  return base::record<R>("McpStdioTransport", base::field("command", &R::command),
                         base::with_default("args", &R::args, base::kOmitIfEmpty),
                         base::with_default("env", &R::env, base::kOmitIfEmpty));
}

// A remote server behind a URL: SSE (an event stream plus message POSTs)
// and HTTP (streamable HTTP) carry the same fields. "headers" may be
// missing but not null and is left out when written empty.
struct McpSseTransport {
  std::string url;
  McpStringMap headers;

  friend bool operator==(const McpSseTransport&, const McpSseTransport&) = default;
};
constexpr auto json_record(base::Tag<McpSseTransport>) {
  using R = McpSseTransport;
  return base::record<R>("McpSseTransport", base::field("url", &R::url),
                         base::with_default("headers", &R::headers, base::kOmitIfEmpty));
}

struct McpHttpTransport {
  std::string url;
  McpStringMap headers;

  friend bool operator==(const McpHttpTransport&, const McpHttpTransport&) = default;
};
constexpr auto json_record(base::Tag<McpHttpTransport>) {
  using R = McpHttpTransport;
  return base::record<R>("McpHttpTransport", base::field("url", &R::url),
                         base::with_default("headers", &R::headers, base::kOmitIfEmpty));
}

// How a catalogue entry reaches its server, tagged by "type" ("stdio",
// "sse", "http"). The tag may stand anywhere in the object; any other tag
// is refused as an unknown variant naming the three. Written, the object
// starts with "type".
struct McpTransport : std::variant<McpStdioTransport, McpSseTransport, McpHttpTransport> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<McpTransport>) {
  return base::tagged_union<McpTransport>(
      "McpTransport", "type", base::alternative<McpStdioTransport>("stdio"),
      base::alternative<McpSseTransport>("sse"), base::alternative<McpHttpTransport>("http"));
}

using common::McpServerStatus;

// One tool of a server as last recorded. Also the stored form of the
// catalogue's tools column (a JSON array of these).
struct McpToolResponse {
  std::string name;
  std::optional<std::string> description;
  std::optional<base::Json> input_schema;

  friend bool operator==(const McpToolResponse&, const McpToolResponse&) = default;
};
constexpr auto json_record(base::Tag<McpToolResponse>) {
  using R = McpToolResponse;
  return base::record<R>("McpToolResponse", base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::optional("input_schema", &R::input_schema));
}

// One catalogue entry, keys written in this order; the optional ones are
// left out when absent (an entry without known tools has no "tools").
struct McpServerResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  McpTransport transport;
  std::optional<std::vector<McpToolResponse>> tools;
  McpServerStatus last_test_status = McpServerStatus::Disconnected;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const McpServerResponse&, const McpServerResponse&) = default;
};
// The fields of a catalogue entry in their written order, then `extra`:
// shared by the entry and the detected-server record that extends it.
template <class R, class... Extra>
constexpr auto server_entry_record(const char* name, Extra... extra) {
  return base::record<R>(
      name, base::field("id", &R::id), base::field("name", &R::name),
      base::optional("description", &R::description), base::field("enabled", &R::enabled),
      base::field("transport", &R::transport), base::optional("tools", &R::tools),
      base::field("last_test_status", &R::last_test_status),
      base::optional("last_connected", &R::last_connected),
      base::optional("original_json", &R::original_json), base::field("builtin", &R::builtin),
      base::field("created_at", &R::created_at), base::field("updated_at", &R::updated_at),
      extra...);
}
constexpr auto json_record(base::Tag<McpServerResponse>) {
  return server_entry_record<McpServerResponse>("McpServerResponse");
}

// POST /api/mcp/servers. A null "description" or "original_json" is the
// same as none; "builtin" may be missing (false) but not null.
struct CreateMcpServerRequest {
  std::string name;
  std::optional<std::string> description;
  McpTransport transport;
  std::optional<std::string> original_json;
  bool builtin = false;

  friend bool operator==(const CreateMcpServerRequest&, const CreateMcpServerRequest&) = default;
};
constexpr auto json_record(base::Tag<CreateMcpServerRequest>) {
  using R = CreateMcpServerRequest;
  return base::record<R>("CreateMcpServerRequest", base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::field("transport", &R::transport),
                         base::optional("original_json", &R::original_json),
                         base::with_default("builtin", &R::builtin));
}

// PUT /api/mcp/servers/{id}. For "name", "transport" and "builtin" a null
// is the same as a missing key (not given). "description" and
// "original_json" have three states: missing keeps, null clears, a text
// sets.
struct UpdateMcpServerRequest {
  std::optional<std::string> name;
  base::Patch<std::string> description;
  std::optional<McpTransport> transport;
  base::Patch<std::string> original_json;
  std::optional<bool> builtin;

  friend bool operator==(const UpdateMcpServerRequest&, const UpdateMcpServerRequest&) = default;
};
constexpr auto json_record(base::Tag<UpdateMcpServerRequest>) {
  using R = UpdateMcpServerRequest;
  return base::record<R>(
      "UpdateMcpServerRequest", base::optional("name", &R::name),
      base::tristate("description", &R::description), base::optional("transport", &R::transport),
      base::tristate("original_json", &R::original_json), base::optional("builtin", &R::builtin));
}

// One entry of POST /api/mcp/servers/import: the create body plus
// "enabled" (missing or null: not given, stored switched off).
struct ImportMcpServerRequest {
  std::string name;
  std::optional<std::string> description;
  McpTransport transport;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::optional<bool> enabled;

  friend bool operator==(const ImportMcpServerRequest&, const ImportMcpServerRequest&) = default;
};
constexpr auto json_record(base::Tag<ImportMcpServerRequest>) {
  using R = ImportMcpServerRequest;
  return base::record<R>(
      "ImportMcpServerRequest", base::field("name", &R::name),
      base::optional("description", &R::description), base::field("transport", &R::transport),
      base::optional("original_json", &R::original_json),
      base::with_default("builtin", &R::builtin), base::optional("enabled", &R::enabled));
}

struct BatchImportMcpServersRequest {
  std::vector<ImportMcpServerRequest> servers;

  friend bool operator==(const BatchImportMcpServersRequest&,
                         const BatchImportMcpServersRequest&) = default;
};
constexpr auto json_record(base::Tag<BatchImportMcpServersRequest>) {
  using R = BatchImportMcpServersRequest;
  return base::record<R>("BatchImportMcpServersRequest", base::field("servers", &R::servers));
}

// POST /api/mcp/test-connection. "id" names a stored server that receives
// the outcome; "runtime_scope_id" (else "id") is the scope under which the
// managed Node runtime's progress is reported. "name" only names the test
// in the log.
struct TestMcpConnectionRequest {
  std::string name;
  McpTransport transport;
  std::optional<std::string> id;
  std::optional<std::string> runtime_scope_id;

  friend bool operator==(const TestMcpConnectionRequest&,
                         const TestMcpConnectionRequest&) = default;
};
constexpr auto json_record(base::Tag<TestMcpConnectionRequest>) {
  using R = TestMcpConnectionRequest;
  return base::record<R>("TestMcpConnectionRequest", base::field("name", &R::name),
                         base::field("transport", &R::transport), base::optional("id", &R::id),
                         base::optional("runtime_scope_id", &R::runtime_scope_id));
}

// Why a connection test failed.
enum class McpConnectionTestErrorCode {
  CommandNotFound,
  CommandPermissionDenied,
  CommandStartFailed,
  ConnectionFailed,
  HttpError,
  Timeout,
  RpcError,
  ProtocolError,
};
constexpr auto json_enum(base::Tag<McpConnectionTestErrorCode>) {
  using E = McpConnectionTestErrorCode;
  return base::enumeration<E>("McpConnectionTestErrorCode",
                              {{E::CommandNotFound, "COMMAND_NOT_FOUND"},
                               {E::CommandPermissionDenied, "COMMAND_PERMISSION_DENIED"},
                               {E::CommandStartFailed, "COMMAND_START_FAILED"},
                               {E::ConnectionFailed, "CONNECTION_FAILED"},
                               {E::HttpError, "HTTP_ERROR"},
                               {E::Timeout, "TIMEOUT"},
                               {E::RpcError, "RPC_ERROR"},
                               {E::ProtocolError, "PROTOCOL_ERROR"}});
}

// The kind of login a server that answered 401 asked for.
enum class McpAuthMethod { OAuth, Basic };
constexpr auto json_enum(base::Tag<McpAuthMethod>) {
  using E = McpAuthMethod;
  return base::enumeration<E>("McpAuthMethod", {{E::OAuth, "oauth"}, {E::Basic, "basic"}});
}

// The outcome of one connection test, in one of three shapes: success
// (tools, possibly empty), failure (error, code, details) or authentication
// required (needs_auth, with auth_method and www_authenticate when the
// server named a challenge). Absent members are left out.
struct McpConnectionTestResult {
  bool success = false;
  std::optional<std::vector<McpToolResponse>> tools = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<McpConnectionTestErrorCode> code = std::nullopt;
  std::optional<base::Json> details = std::nullopt;
  std::optional<bool> needs_auth = std::nullopt;
  std::optional<McpAuthMethod> auth_method = std::nullopt;
  std::optional<std::string> www_authenticate = std::nullopt;

  friend bool operator==(const McpConnectionTestResult&, const McpConnectionTestResult&) = default;
};
constexpr auto json_record(base::Tag<McpConnectionTestResult>) {
  using R = McpConnectionTestResult;
  return base::record<R>("McpConnectionTestResult", base::field("success", &R::success),
                         base::optional("tools", &R::tools), base::optional("error", &R::error),
                         base::optional("code", &R::code), base::optional("details", &R::details),
                         base::optional("needs_auth", &R::needs_auth),
                         base::optional("auth_method", &R::auth_method),
                         base::optional("www_authenticate", &R::www_authenticate));
}

// One server found in an agent tool's own configuration
// (GET /api/mcp/agent-configs): the keys of McpServerResponse, then whether
// it may be imported into the catalogue and, when not, why.
struct DetectedMcpServerEntry {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  McpTransport transport;
  std::optional<std::vector<McpToolResponse>> tools;
  McpServerStatus last_test_status = McpServerStatus::Disconnected;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool importable = false;
  std::optional<std::string> import_skip_reason;

  friend bool operator==(const DetectedMcpServerEntry&, const DetectedMcpServerEntry&) = default;
};
constexpr auto json_record(base::Tag<DetectedMcpServerEntry>) {
  using R = DetectedMcpServerEntry;
  return server_entry_record<R>("DetectedMcpServerEntry",
                                base::field("importable", &R::importable),
                                base::optional("import_skip_reason", &R::import_skip_reason));
}

// The servers of one installed agent tool.
struct DetectedMcpServerResponse {
  common::McpSource source = common::McpSource::Quroui;
  std::vector<DetectedMcpServerEntry> servers;

  friend bool operator==(const DetectedMcpServerResponse&,
                         const DetectedMcpServerResponse&) = default;
};
constexpr auto json_record(base::Tag<DetectedMcpServerResponse>) {
  using R = DetectedMcpServerResponse;
  return base::record<R>("DetectedMcpServerResponse", base::field("source", &R::source),
                         base::field("servers", &R::servers));
}

// The bodies of the OAuth routes: the remote server's URL, taken as given.
struct OAuthServerUrlRequest {
  std::string server_url;

  friend bool operator==(const OAuthServerUrlRequest&, const OAuthServerUrlRequest&) = default;
};
constexpr auto json_record(base::Tag<OAuthServerUrlRequest>) {
  using R = OAuthServerUrlRequest;
  return base::record<R>("OAuthServerUrlRequest", base::field("server_url", &R::server_url));
}
using OAuthLoginRequest = OAuthServerUrlRequest;
using OAuthLogoutRequest = OAuthServerUrlRequest;
using OAuthCheckStatusRequest = OAuthServerUrlRequest;

struct OAuthLoginResponse {
  bool success = false;
  std::optional<std::string> error;

  friend bool operator==(const OAuthLoginResponse&, const OAuthLoginResponse&) = default;
};
constexpr auto json_record(base::Tag<OAuthLoginResponse>) {
  using R = OAuthLoginResponse;
  return base::record<R>("OAuthLoginResponse", base::field("success", &R::success),
                         base::optional("error", &R::error));
}

struct OAuthCheckStatusData {
  bool authenticated = false;

  friend bool operator==(const OAuthCheckStatusData&, const OAuthCheckStatusData&) = default;
};
constexpr auto json_record(base::Tag<OAuthCheckStatusData>) {
  using R = OAuthCheckStatusData;
  return base::record<R>("OAuthCheckStatusData", base::field("authenticated", &R::authenticated));
}

}  // namespace quroui::api_types
