#include "quroui_mcp/connection_test_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/record.h"
#include "quroui_common/os_error.h"

namespace quroui::mcp {

namespace connection_test {

namespace {

using api_types::McpConnectionTestErrorCode;
using Cause = quro::mcp::McpErrorCause::Kind;
using quro::mcp::McpError;

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// Visible ASCII and tabs only: what a header value may be shown as.
bool is_visible_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string_view step_method(HandshakeStep step) {
  switch (step) {
    case HandshakeStep::Initialize:
      return "initialize";
    case HandshakeStep::Initialized:
      return "initialized";
    case HandshakeStep::ToolsList:
      return "tools/list";
  }
  return "";
}

// The stage names of the details: "initialize", "initialized", "tools_list".
std::string_view step_stage_word(HandshakeStep step) {
  return step == HandshakeStep::ToolsList ? "tools_list" : step_method(step);
}

McpConnectionTestResult stage_failure(std::string error, HandshakeStep step,
                                      std::string_view suffix, std::string_view transport) {
  return failure_result(McpConnectionTestErrorCode::ProtocolError, std::move(error),
                        base::Json{{"stage", fmt::format("{}_{}", step_stage_word(step), suffix)},
                                   {"transport", transport}});
}

McpConnectionTestResult send_failure(HandshakeStep step, std::string_view what,
                                     std::string_view transport) {
  return stage_failure(fmt::format("Failed to send {}: {}", step_method(step), what), step, "send",
                       transport);
}

McpConnectionTestResult response_failure(HandshakeStep step, std::string_view what,
                                         std::string_view transport) {
  return stage_failure(fmt::format("{} response: {}", step_method(step), what), step, "response",
                       transport);
}

// The error's own description without the engine's wording, where it has
// one; the display text otherwise.
std::string cause_text(const McpError& error) {
  const auto& cause = error.cause();
  return cause.detail.empty() ? error.message() : cause.detail;
}

McpConnectionTestResult http_status_result(const McpError& error) {
  const auto& cause = error.cause();
  if (cause.status == 401) return auth_result(cause.www_authenticate);
  return failure_result(McpConnectionTestErrorCode::HttpError,
                        fmt::format("HTTP {} from server", cause.detail),
                        base::Json{{"status", cause.status}});
}

// Rules every transport shares: a JSON-RPC error answer and the engine's
// own request time limit.
std::optional<McpConnectionTestResult> common_step_failure(HandshakeStep step,
                                                           const McpError& error) {
  if (error.kind() == McpError::Kind::JsonRpc) {
    return rpc_error_result(step_method(step), error.code(), error.text());
  }
  if (error.cause().kind == Cause::Timeout) return timeout_result(kTestTimeLimit);
  return std::nullopt;
}

// What the user can do about a missing command of `runtime`.
std::string missing_command_advice(std::string_view runtime) {
  constexpr std::string_view kInstalls[][2] = {{"uv", "uv"},
                                               {"bun", "Bun (which includes bun/bunx)"},
                                               {"deno", "Deno"},
                                               {"python", "Python"}};
  for (const auto& [name, product] : kInstalls) {
    if (runtime == name) {
      return fmt::format(
          "Install {}, then restart QuroUI or configure this MCP server to use an absolute "
          "command path.",
          product);
    }
  }
  if (runtime == "node") {
    return "QuroCore usually provisions its managed Node runtime automatically. Retry the "
           "connection test, check backend logs if it still fails, or configure this MCP server "
           "to use an absolute command path.";
  }
  return "Install the command or configure this MCP server to use an absolute command path.";
}

bool is_header_name_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_value_text(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) {
    return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
  });
}

}  // namespace

quro::mcp::JsonRpcRequest build_initialize_request(std::uint64_t id) {
  base::Json params = {
      {"capabilities", base::Json::object()},
      {"clientInfo", {{"name", "quroui-mcp-test"}, {"version", "1.0.0"}}},
      {"protocolVersion", "2024-11-05"},
  };
  return quro::mcp::JsonRpcRequest::make(id, "initialize", std::move(params));
}

quro::mcp::JsonRpcRequest build_initialized_notification() {
  return quro::mcp::JsonRpcRequest::notification("notifications/initialized");
}

quro::mcp::JsonRpcRequest build_tools_list_request(std::uint64_t id) {
  return quro::mcp::JsonRpcRequest::make(id, "tools/list");
}

StartFailure start_failure_from_errno(int os_error) {
  StartFailure failure{.kind = StartFailure::Kind::Other, .text = common::os_error_text(os_error)};
  if (os_error == ENOENT) failure.kind = StartFailure::Kind::NotFound;
  if (os_error == EPERM || os_error == EACCES) failure.kind = StartFailure::Kind::PermissionDenied;
  return failure;
}

StartFailure runtime_resolution_error(std::string text) {
  const std::string lower = ascii_lower_copy(text);
  const bool missing = lower.find("not found") != std::string::npos ||
                       lower.find("unsupported") != std::string::npos ||
                       lower.find("unavailable") != std::string::npos ||
                       lower.find("system node") != std::string::npos;
  return StartFailure{.kind = missing ? StartFailure::Kind::NotFound : StartFailure::Kind::Other,
                      .text = std::move(text)};
}

std::string missing_command_runtime(std::string_view command) {
  const std::size_t slash = command.find_last_of("/\\");
  std::string name =
      ascii_lower_copy(slash == std::string_view::npos ? command : command.substr(slash + 1));
  if (name.empty()) return "generic";
  for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
    if (name.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  if (name == "uv" || name == "uvx") return "uv";
  if (name == "bun" || name == "bunx") return "bun";
  if (name == "node" || name == "npm" || name == "npx" || name == "pnpx") return "node";
  if (name == "deno") return "deno";
  if (name == "python" || name == "python3") return "python";
  return "generic";
}

McpConnectionTestResult spawn_error_result(std::string_view command, const StartFailure& failure) {
  switch (failure.kind) {
    case StartFailure::Kind::NotFound: {
      const std::string runtime = missing_command_runtime(command);
      std::string text =
          fmt::format("Command not found: {}. {}", command, missing_command_advice(runtime));
      return failure_result(McpConnectionTestErrorCode::CommandNotFound, std::move(text),
                            base::Json{{"command", command}, {"runtime", runtime}});
    }
    case StartFailure::Kind::PermissionDenied:
      return failure_result(McpConnectionTestErrorCode::CommandPermissionDenied,
                            fmt::format("Permission denied: {}", command),
                            base::Json{{"command", command}});
    case StartFailure::Kind::Other:
      break;
  }
  return failure_result(McpConnectionTestErrorCode::CommandStartFailed,
                        fmt::format("Failed to start '{}': {}", command, failure.text),
                        base::Json{{"command", command}, {"io_error", failure.text}});
}

McpConnectionTestResult success_result(const std::optional<base::Json>& result) {
  McpConnectionTestResult out{.success = true, .tools = std::vector<api_types::McpToolResponse>{}};
  if (!result || !result->is_object()) return out;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return out;
  std::vector<api_types::McpToolResponse> read;
  for (const auto& tool : *tools) {
    const std::string* name = tool.is_object() ? base::string_member(tool, "name") : nullptr;
    // One unreadable tool makes the whole list unreadable: no tools.
    if (!name) return out;
    api_types::McpToolResponse one{.name = *name};
    if (auto d = tool.find("description"); d != tool.end() && !d->is_null()) {
      if (!d->is_string()) return out;
      one.description = d->get<std::string>();
    }
    if (auto schema = tool.find("inputSchema"); schema != tool.end() && !schema->is_null()) {
      one.input_schema = *schema;
    }
    read.push_back(std::move(one));
  }
  out.tools = std::move(read);
  return out;
}

McpConnectionTestResult auth_result(const std::optional<std::string>& www_authenticate) {
  McpConnectionTestResult out{.success = false, .needs_auth = true};
  if (!www_authenticate || !is_visible_header_text(*www_authenticate)) return out;
  out.www_authenticate = *www_authenticate;
  const std::string lower = ascii_lower_copy(*www_authenticate);
  out.auth_method =
      lower.find("bearer") != std::string::npos || lower.find("oauth") != std::string::npos
          ? api_types::McpAuthMethod::OAuth
          : api_types::McpAuthMethod::Basic;
  return out;
}

McpConnectionTestResult timeout_result(std::chrono::seconds limit) {
  return failure_result(McpConnectionTestErrorCode::Timeout,
                        fmt::format("Connection test timed out after {}s", limit.count()),
                        base::Json{{"timeout_seconds", limit.count()}});
}

McpConnectionTestResult rpc_error_result(std::string_view method, std::int64_t code,
                                         std::string_view message) {
  return failure_result(McpConnectionTestErrorCode::RpcError,
                        fmt::format("{} error: {} (code {})", method, message, code),
                        base::Json{{"method", method}, {"rpc_code", code}});
}

McpConnectionTestResult failure_result(api_types::McpConnectionTestErrorCode code,
                                       std::string error, base::Json details) {
  return McpConnectionTestResult{
      .success = false, .error = std::move(error), .code = code, .details = std::move(details)};
}

std::optional<McpConnectionTestResult> stdio_step_failure(HandshakeStep step,
                                                          const McpError& error) {
  if (auto shared = common_step_failure(step, error)) return shared;
  const auto& cause = error.cause();
  if (cause.kind == Cause::Write) return send_failure(step, cause_text(error), "stdio");
  switch (cause.kind) {
    case Cause::EndOfOutput:
      return response_failure(step, "Server closed stdout before responding", "stdio");
    case Cause::Read:
      return response_failure(step, "I/O error: " + cause_text(error), "stdio");
    default:
      return response_failure(step, error.message(), "stdio");
  }
}

std::optional<McpConnectionTestResult> sse_step_failure(HandshakeStep step, const McpError& error) {
  if (auto shared = common_step_failure(step, error)) return shared;
  if (step == HandshakeStep::Initialized) return std::nullopt;
  const auto& cause = error.cause();
  switch (cause.kind) {
    case Cause::Connect:
      return send_failure(step, cause.detail, "sse");
    case Cause::HttpStatus:
      // The engine fails the POST of a message at once when it is refused,
      // rather than waiting on the stream for an answer that cannot come.
      return send_failure(step, "HTTP " + cause.detail, "sse");
    case Cause::EndOfOutput:
      return response_failure(step, "SSE stream closed before response", "sse");
    case Cause::Unreadable:
      return response_failure(step, "Invalid JSON-RPC in SSE: " + cause.detail, "sse");
    default:
      return response_failure(step, cause_text(error), "sse");
  }
}

std::optional<McpConnectionTestResult> http_step_failure(HandshakeStep step,
                                                         const McpError& error) {
  if (auto shared = common_step_failure(step, error)) return shared;
  if (step == HandshakeStep::Initialized) return std::nullopt;
  const auto& cause = error.cause();
  const base::Json details{{"transport", "http"}};
  switch (cause.kind) {
    case Cause::Connect:
      return failure_result(McpConnectionTestErrorCode::ConnectionFailed,
                            "Connection failed: " + cause.detail, details);
    case Cause::HttpStatus:
      return http_status_result(error);
    case Cause::Read:
      return failure_result(McpConnectionTestErrorCode::ProtocolError,
                            "Failed to read response: " + cause.detail, details);
    case Cause::Unreadable:
      return failure_result(McpConnectionTestErrorCode::ProtocolError,
                            "Invalid JSON-RPC response: " + cause.detail, details);
    case Cause::EndOfOutput:
      return failure_result(McpConnectionTestErrorCode::ProtocolError,
                            "No JSON-RPC response found in SSE data", details);
    default:
      return failure_result(McpConnectionTestErrorCode::ProtocolError, cause_text(error), details);
  }
}

McpConnectionTestResult sse_connect_failure(const McpError& error) {
  const auto& cause = error.cause();
  const base::Json endpoint_stage{{"stage", "endpoint"}, {"transport", "sse"}};
  switch (cause.kind) {
    case Cause::Connect:
      return failure_result(McpConnectionTestErrorCode::ConnectionFailed,
                            "Connection failed: " + cause.detail, base::Json{{"transport", "sse"}});
    case Cause::HttpStatus:
      return http_status_result(error);
    case Cause::EndOfOutput:
    case Cause::Read:
      return failure_result(McpConnectionTestErrorCode::ProtocolError,
                            "SSE stream closed before endpoint event", endpoint_stage);
    case Cause::Timeout:
      return timeout_result(kTestTimeLimit);
    default:
      return failure_result(McpConnectionTestErrorCode::ProtocolError, cause_text(error),
                            endpoint_stage);
  }
}

std::string describe_transport_for_log(const api_types::McpTransport& transport) {
  auto masked = [](const api_types::McpStringMap& values) {
    std::string out;
    for (const auto& [key, value] : values) {
      if (!out.empty()) out += ", ";
      out += key + "=***";
    }
    return "{" + out + "}";
  };
  if (const auto* stdio = std::get_if<api_types::McpStdioTransport>(&transport)) {
    return fmt::format("stdio command='{}' args={} env={}", stdio->command,
                       base::dump_compact(base::Json(stdio->args)), masked(stdio->env));
  }
  if (const auto* sse = std::get_if<api_types::McpSseTransport>(&transport)) {
    return fmt::format("sse url='{}' headers={}", sse->url, masked(sse->headers));
  }
  const auto& http = std::get<api_types::McpHttpTransport>(transport);
  return fmt::format("http url='{}' headers={}", http.url, masked(http.headers));
}

FailureAnswer failure_answer(api_types::McpConnectionTestErrorCode code) {
  using C = api_types::McpConnectionTestErrorCode;
  switch (code) {
    case C::CommandNotFound:
      return {422, "MCP_COMMAND_NOT_FOUND"};
    case C::CommandPermissionDenied:
      return {422, "MCP_COMMAND_PERMISSION_DENIED"};
    case C::CommandStartFailed:
      return {422, "MCP_COMMAND_START_FAILED"};
    case C::ConnectionFailed:
      return {502, "MCP_CONNECTION_FAILED"};
    case C::HttpError:
      return {502, "MCP_HTTP_ERROR"};
    case C::Timeout:
      return {504, "MCP_TIMEOUT"};
    case C::RpcError:
      return {502, "MCP_RPC_ERROR"};
    case C::ProtocolError:
      return {502, "MCP_PROTOCOL_ERROR"};
  }
  return {502, "MCP_PROTOCOL_ERROR"};
}

std::vector<std::pair<std::string, std::string>> build_http_headers(
    const api_types::McpStringMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return is_header_name_char(c); }) ||
        !is_header_value_text(value)) {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace connection_test

}  // namespace quroui::mcp
