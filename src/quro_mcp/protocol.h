// The engine's MCP client vocabulary: the JSON-RPC records that travel over
// every transport, the MCP records the client sends and reads, and
// `McpError`, the error of every client operation.
//
// Requests are written as compact JSON in declared member order; answers are
// read with the record toolkit, so a faulty answer fails with the toolkit's
// texts ("missing field `tools`", "invalid type: integer `5`, expected
// struct McpToolDef"). Unknown members are ignored throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quro::mcp {

// The protocol revision and client identity this client announces.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kClientName = "qurors";
inline constexpr std::string_view kClientVersion = "0.3.0";

// ---------------------------------------------------------------------------
// JSON-RPC records.

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<base::Json> data;
};

constexpr auto json_record(base::Tag<JsonRpcError>) {
  using R = JsonRpcError;
  return base::record<R>("JsonRpcError", base::field("code", &R::code),
                         base::field("message", &R::message), base::optional("data", &R::data));
}

// One request, or a notification when `id` is absent. Written as
// {"jsonrpc","id","method","params"} with absent members left out.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::optional<std::uint64_t> id;
  std::string method;
  std::optional<base::Json> params;

  // A request with this id.
  static JsonRpcRequest make(std::uint64_t id, std::string method,
                             std::optional<base::Json> params = std::nullopt);
  // The same without an id.
  static JsonRpcRequest notification(std::string method,
                                     std::optional<base::Json> params = std::nullopt);
};

constexpr auto json_record(base::Tag<JsonRpcRequest>) {
  using R = JsonRpcRequest;
  return base::record<R>("JsonRpcRequest", base::field("jsonrpc", &R::jsonrpc),
                         base::optional("id", &R::id), base::field("method", &R::method),
                         base::optional("params", &R::params));
}

// A server's answer. A `result` of JSON null reads as absent; an `id` that is
// a string or negative fails to read.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<base::Json> result;
  std::optional<JsonRpcError> error;
};

constexpr auto json_record(base::Tag<JsonRpcResponse>) {
  using R = JsonRpcResponse;
  return base::record<R>("JsonRpcResponse", base::field("jsonrpc", &R::jsonrpc),
                         base::optional("id", &R::id), base::optional("result", &R::result),
                         base::optional("error", &R::error));
}

// Compact JSON text of a request (no line feed inside: JSON escapes them).
std::string write_request(const JsonRpcRequest& request);

// One message a server wrote, as the transports read it: an answer, or
// nothing when the message carries `method` (a request or notification of
// the server's own, which this client never answers or passes on). Text that
// is not JSON or does not read as an answer gives the reader's message.
// What the SDK's own client reads is read: nesting up to 1024 levels, a lone
// UTF-16 surrogate half escape (as U+FFFD) and a number beyond a double (as
// null).
std::expected<std::optional<JsonRpcResponse>, std::string> read_server_message(
    std::string_view text);

// True for a line that is meant as a JSON-RPC message (an object naming
// "jsonrpc"), readable or not: unlike a log line, one that cannot be read
// is a failed answer.
bool looks_like_json_rpc(std::string_view line);

// ---------------------------------------------------------------------------
// MCP records the client builds (as JSON values, keys sorted).

struct ClientCapabilities {
  base::Json tools = base::Json::object();
};
struct ClientInfo {
  std::string name;
  std::string version;
};
struct InitializeParams {
  std::string protocol_version;
  ClientCapabilities capabilities;
  ClientInfo client_info;
};

constexpr auto json_record(base::Tag<ClientCapabilities>) {
  using R = ClientCapabilities;
  return base::record<R>("ClientCapabilities", base::field("tools", &R::tools));
}
constexpr auto json_record(base::Tag<ClientInfo>) {
  using R = ClientInfo;
  return base::record<R>("ClientInfo", base::field("name", &R::name),
                         base::field("version", &R::version));
}
constexpr auto json_record(base::Tag<InitializeParams>) {
  using R = InitializeParams;
  return base::record<R>("InitializeParams", base::field("protocolVersion", &R::protocol_version),
                         base::field("capabilities", &R::capabilities),
                         base::field("clientInfo", &R::client_info));
}

// This client's `initialize` params: protocol kProtocolVersion, empty tools
// capability, client kClientName/kClientVersion.
InitializeParams client_initialize_params();

// ---------------------------------------------------------------------------
// MCP records the client reads.

struct InitializeResult {
  std::string protocol_version;
  base::Json capabilities;
  std::optional<base::Json> server_info;
};
struct McpToolDef {
  std::string name;
  std::optional<std::string> description;
  base::Json input_schema;
};
struct ToolsListResult {
  std::vector<McpToolDef> tools;
};
struct McpResource {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
struct ResourcesListResult {
  std::vector<McpResource> resources;
};
struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
};
struct ResourcesReadResult {
  std::vector<ResourceContent> contents;
};

// One item of a tool's answer, told apart by `type`.
struct McpTextContent {
  std::string text;
};
struct McpImageContent {
  std::string data;
  std::string mime_type;
};
struct McpResourceContent {
  base::Json resource;
};
using McpContent = std::variant<McpTextContent, McpImageContent, McpResourceContent>;

struct McpToolResult {
  std::vector<McpContent> content;
};

constexpr auto json_record(base::Tag<InitializeResult>) {
  using R = InitializeResult;
  return base::record<R>("InitializeResult", base::field("protocolVersion", &R::protocol_version),
                         base::field("capabilities", &R::capabilities),
                         base::optional("serverInfo", &R::server_info));
}
constexpr auto json_record(base::Tag<McpToolDef>) {
  using R = McpToolDef;
  return base::record<R>("McpToolDef", base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::field("inputSchema", &R::input_schema));
}
constexpr auto json_record(base::Tag<ToolsListResult>) {
  using R = ToolsListResult;
  return base::record<R>("ToolsListResult", base::field("tools", &R::tools));
}
constexpr auto json_record(base::Tag<McpResource>) {
  using R = McpResource;
  return base::record<R>(
      "McpResource", base::field("uri", &R::uri), base::optional("name", &R::name),
      base::optional("description", &R::description), base::optional("mimeType", &R::mime_type));
}
constexpr auto json_record(base::Tag<ResourcesListResult>) {
  using R = ResourcesListResult;
  return base::record<R>("ResourcesListResult", base::field("resources", &R::resources));
}
constexpr auto json_record(base::Tag<ResourceContent>) {
  using R = ResourceContent;
  return base::record<R>("ResourceContent", base::field("uri", &R::uri),
                         base::optional("mimeType", &R::mime_type),
                         base::optional("text", &R::text));
}
constexpr auto json_record(base::Tag<ResourcesReadResult>) {
  using R = ResourcesReadResult;
  return base::record<R>("ResourcesReadResult", base::field("contents", &R::contents));
}
constexpr auto json_record(base::Tag<McpTextContent>) {
  using R = McpTextContent;
  return base::record<R>("Text", base::field("text", &R::text));
}
constexpr auto json_record(base::Tag<McpImageContent>) {
  using R = McpImageContent;
  return base::record<R>("Image", base::field("data", &R::data),
                         base::field("mimeType", &R::mime_type));
}
constexpr auto json_record(base::Tag<McpResourceContent>) {
  using R = McpResourceContent;
  return base::record<R>("Resource", base::field("resource", &R::resource));
}
constexpr auto json_union(base::Tag<McpContent>) {
  return base::tagged_union<McpContent>("McpContent", "type",
                                        base::alternative<McpTextContent>("text"),
                                        base::alternative<McpImageContent>("image"),
                                        base::alternative<McpResourceContent>("resource"));
}
constexpr auto json_record(base::Tag<McpToolResult>) {
  using R = McpToolResult;
  return base::record<R>("McpToolResult", base::field("content", &R::content));
}

// ---------------------------------------------------------------------------
// Errors.

// What went wrong underneath a transport error, for callers that classify
// failures rather than show them: each kind is one way a server can fail to
// be reached or to answer, told apart without reading the display text.
struct McpErrorCause {
  enum class Kind {
    None,         // no transport failure of the kinds below (a JSON-RPC error
                  // answer, a bad configuration, a misuse of the transport)
    Spawn,        // the server process could not be started; `os_error`
    Write,        // a message could not be written to the server's stdin
    EndOfOutput,  // the server's output ended (stdout closed, event stream
                  // over, a stream reply without an answer) before the answer
    Read,         // reading the server's output or a reply body failed
    Connect,      // an HTTP request could not be sent or got no response
    HttpStatus,   // the server answered outside 2xx; `status`,
                  // `www_authenticate`
    Unreadable,   // the answer does not read as a JSON-RPC answer
    TooLarge,     // one output line, event or reply body passed kMaxMessageBytes
    Endpoint,     // the event stream named a message URL this client refuses
    Timeout,      // no answer within the request's time limit
  };

  Kind kind = Kind::None;
  // Spawn, and Write or Read when the system refused: the errno value.
  int os_error = 0;
  // HttpStatus: the status, and the WWW-Authenticate value when sent.
  int status = 0;
  std::optional<std::string> www_authenticate = std::nullopt;
  // The underlying description without this client's wording: the system
  // error's text, the HTTP client's, the JSON reader's, or the refusal.
  std::string detail;

  friend bool operator==(const McpErrorCause&, const McpErrorCause&) = default;
};

// The most one line of a stdio server's output, one event of an event
// stream, or one reply body may hold. A server that sends more fails the
// exchange with a TooLarge cause instead of growing this process's memory.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// The error of every operation of the MCP client; `message()` is its display
// text, `cause()` why it happened. Texts never hold configured `env` or
// header values.
class McpError {
 public:
  enum class Kind {
    Transport,       // "Transport error: {}"
    JsonRpc,         // "JSON-RPC error {code}: {message}"
    ServerNotFound,  // "Server not found: {}"
    ToolNotFound,    // "Tool not found: {server}/{tool}"
    Initialization,  // "Initialization failed: {}"
    Io,              // "IO error: {}"
  };

  static McpError transport(std::string text);
  static McpError transport(std::string text, McpErrorCause cause);
  static McpError json_rpc(std::int64_t code, std::string message);
  static McpError server_not_found(std::string server);
  static McpError tool_not_found(std::string server, std::string tool);
  static McpError initialization(std::string text);
  static McpError io(std::error_code error);

  Kind kind() const { return kind_; }
  // The carried text: the transport or initialization text, the JSON-RPC
  // message, the server name, or the I/O error's text.
  const std::string& text() const { return text_; }
  // JsonRpc only.
  std::int64_t code() const { return code_; }
  // ToolNotFound only.
  const std::string& tool() const { return tool_; }
  // Io only.
  std::error_code io_error() const { return io_error_; }
  // Kind None unless a transport set it.
  const McpErrorCause& cause() const { return cause_; }

  std::string message() const;

  friend bool operator==(const McpError&, const McpError&) = default;

 private:
  McpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  std::string tool_;
  std::error_code io_error_;
  McpErrorCause cause_;
};

// The transports' shared rule for an answer: one that carries `error` is
// the JsonRpc error with its code and message (data dropped); any other is
// the answer itself, with or without `result`.
std::expected<JsonRpcResponse, McpError> answer_or_error(JsonRpcResponse response);

}  // namespace quro::mcp
