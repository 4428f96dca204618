#include "quro_mcp/protocol.h"

#include <fmt/format.h>

#include <utility>

#include "base/surrogate_halves.h"
#include "quro_mcp/transport.h"
#include "quroui_common/os_error.h"

namespace quro::mcp {

JsonRpcRequest JsonRpcRequest::make(std::uint64_t id, std::string method,
                                    std::optional<base::Json> params) {
  JsonRpcRequest r;
  r.id = id;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

JsonRpcRequest JsonRpcRequest::notification(std::string method, std::optional<base::Json> params) {
  JsonRpcRequest r;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

std::string write_request(const JsonRpcRequest& request) { return base::write_json(request); }

namespace {

constexpr int kMaxMessageDepth = base::kMaxDeepJsonDepth;

// The text as a JavaScript reader (the SDK's client) takes it: a lone
// surrogate half escape is U+FFFD and a number beyond a double is null.
std::optional<base::ParsedJson> read_leniently(std::string_view text) {
  std::string lenient(text);
  bool halves = false;
  bool changed = false;
  if (auto marked = base::mark_lone_surrogate_escapes(lenient)) {
    lenient = std::move(*marked);
    halves = changed = true;
  }
  if (auto nulled = base::null_out_of_range_numbers(lenient)) {
    lenient = std::move(*nulled);
    changed = true;
  }
  if (!changed) return std::nullopt;
  auto parsed = base::parse_json(lenient, kMaxMessageDepth);
  if (!parsed) return std::nullopt;
  if (halves) base::replace_half_markers(parsed->value);
  return std::move(*parsed);
}

}  // namespace

bool looks_like_json_rpc(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line.starts_with('{') && line.find("\"jsonrpc\"") != std::string_view::npos;
}

std::expected<std::optional<JsonRpcResponse>, std::string> read_server_message(
    std::string_view text) {
  auto parsed = base::parse_json(text, kMaxMessageDepth);
  if (!parsed) {
    if (auto lenient = read_leniently(text)) {
      parsed = std::move(*lenient);
    } else {
      return std::unexpected(std::move(parsed.error().message));
    }
  }
  if (parsed->value.is_object() && parsed->value.contains("method")) {
    return std::optional<JsonRpcResponse>();
  }
  auto response = base::read_parsed<JsonRpcResponse>(*parsed);
  if (!response) return std::unexpected(std::move(response.error().message));
  return std::optional<JsonRpcResponse>(std::move(*response));
}

InitializeParams client_initialize_params() {
  return InitializeParams{std::string(kProtocolVersion), ClientCapabilities{},
                          ClientInfo{std::string(kClientName), std::string(kClientVersion)}};
}

McpError McpError::transport(std::string text) { return {Kind::Transport, std::move(text)}; }

McpError McpError::transport(std::string text, McpErrorCause cause) {
  McpError e(Kind::Transport, std::move(text));
  e.cause_ = std::move(cause);
  return e;
}

McpError McpError::json_rpc(std::int64_t code, std::string message) {
  McpError e(Kind::JsonRpc, std::move(message));
  e.code_ = code;
  return e;
}

McpError McpError::server_not_found(std::string server) {
  return {Kind::ServerNotFound, std::move(server)};
}

McpError McpError::tool_not_found(std::string server, std::string tool) {
  McpError e(Kind::ToolNotFound, std::move(server));
  e.tool_ = std::move(tool);
  return e;
}

McpError McpError::initialization(std::string text) {
  return {Kind::Initialization, std::move(text)};
}

McpError McpError::io(std::error_code error) {
  McpError e(Kind::Io, quroui::common::os_error_text(error));
  e.io_error_ = error;
  return e;
}

std::string McpError::message() const {
  switch (kind_) {
    case Kind::Transport:
      return "Transport error: " + text_;
    case Kind::JsonRpc:
      return fmt::format("JSON-RPC error {}: {}", code_, text_);
    case Kind::ServerNotFound:
      return "Server not found: " + text_;
    case Kind::ToolNotFound:
      return fmt::format("Tool not found: {}/{}", text_, tool_);
    case Kind::Initialization:
      return "Initialization failed: " + text_;
    case Kind::Io:
      return "IO error: " + text_;
  }
  return text_;
}

std::expected<JsonRpcResponse, McpError> answer_or_error(JsonRpcResponse response) {
  if (response.error) {
    return std::unexpected(
        McpError::json_rpc(response.error->code, std::move(response.error->message)));
  }
  return response;
}

McpError request_timed_out(std::chrono::milliseconds limit) {
  return McpError::transport(fmt::format("Request timed out after {} ms", limit.count()),
                             {.kind = McpErrorCause::Kind::Timeout});
}

}  // namespace quro::mcp
