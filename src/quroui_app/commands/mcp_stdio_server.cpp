#include "quroui_app/commands/mcp_stdio_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "base/wakeup.h"
#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"
#include "quroui_runtime/spawn.h"

namespace pellixcore::commands {
namespace {

namespace asio = boost::asio;
using RpcOutcome = std::expected<base::Json, base::RpcError>;

constexpr std::string_view kStdioServerName = "pellixcore";
constexpr std::string_view kStdioServerVersion = "1.0.0";
constexpr std::int64_t kStdioInvalidParams = -32602;
constexpr std::int64_t kStdioInvalidRequest = -32600;

// Whether `initialize` has come, and the switch that ends serving when the
// session opened with something else.
struct McpStdioSession {
  std::mutex mu;
  bool initialized = false;
  bool refused = false;
  base::Wakeup stop;

  void mark_initialized() {
    std::lock_guard lock(mu);
    initialized = true;
  }
  // True (and serving is ended) when the session has not been initialised.
  bool refuse_before_initialize() {
    std::lock_guard lock(mu);
    if (initialized) return false;
    refused = true;
    stop.notify();
    return true;
  }
  bool opened_properly() {
    std::lock_guard lock(mu);
    return initialized && !refused;
  }
};

base::Task<RpcOutcome> mcp_stdio_ready(RpcOutcome outcome) { co_return outcome; }

// Returns once the session is refused (a notify before the wait counts).
base::Task<void> mcp_stdio_wait_stop(std::shared_ptr<McpStdioSession> session) {
  co_await session->stop.wait();
}

base::Json mcp_stdio_initialize_result(const base::Json& params) {
  std::string version(std::end(kMcpStdioProtocolVersions)[-1]);
  if (params.is_object()) {
    if (const auto* asked = base::string_member(params, "protocolVersion")) {
      if (std::ranges::find(kMcpStdioProtocolVersions, *asked) !=
          std::end(kMcpStdioProtocolVersions)) {
        version = *asked;
      }
    }
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", base::Json::object()}}},
          {"serverInfo", {{"name", kStdioServerName}, {"version", kStdioServerVersion}}}};
}

base::Task<RpcOutcome> mcp_stdio_call_tool(const std::vector<quroui::api_types::StdioTool>* tools,
                                           McpToolHandler handler, base::Json params) {
  const std::string* name = params.is_object() ? base::string_member(params, "name") : nullptr;
  if (name == nullptr) {
    co_return std::unexpected(base::RpcError{kStdioInvalidParams, "missing tool name", {}});
  }
  const auto* tool = quroui::api_types::find_stdio_tool(*tools, *name);
  if (tool == nullptr) {
    co_return std::unexpected(base::RpcError{kStdioInvalidParams, "tool not found", {}});
  }
  base::Json arguments = params.contains("arguments") ? params["arguments"] : base::Json();
  auto forwarded = tool->read(arguments);
  if (!forwarded) {
    co_return std::unexpected(base::RpcError{
        kStdioInvalidParams, "failed to deserialize parameters: " + forwarded.error(), {}});
  }
  std::string tool_name = *name;
  base::Json result = co_await handler(std::move(tool_name), std::move(*forwarded));
  co_return result;
}

}  // namespace

base::Json mcp_tool_success(std::string text) {
  return {{"content", base::Json::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"isError", false}};
}

base::Json mcp_tool_error(std::string_view code, std::string message,
                          std::optional<base::Json> upstream_code,
                          std::optional<base::Json> domain_code) {
  base::Json structured = {{"code", std::string(code)}, {"message", message}};
  if (upstream_code) structured["upstreamCode"] = std::move(*upstream_code);
  if (domain_code) structured["domainCode"] = std::move(*domain_code);
  return {{"content", base::Json::array({{{"type", "text"}, {"text", std::move(message)}}})},
          {"isError", true},
          {"structuredContent", std::move(structured)}};
}

std::optional<base::Json> extract_nested_code(const base::Json& value,
                                              std::initializer_list<std::string_view> path) {
  const base::Json* at = &value;
  for (auto key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (at->is_string() || at->is_number()) return *at;
  return std::nullopt;
}

std::optional<base::Json> first_nested_code(
    const base::Json& value, std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    if (auto found = extract_nested_code(value, path)) return found;
  }
  return std::nullopt;
}

std::expected<std::string, CliBoundaryError> required_helper_env(std::string_view subcommand,
                                                                 std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) {
    return std::unexpected(CliBoundaryError(subcommand, CliErrorKind::McpEnvMissing,
                                            "missing required environment variable")
                               .with_field("env", std::string(name)));
  }
  return std::string(value);
}

std::string optional_helper_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return {};
  return value;
}

void report_helper_error(const CliBoundaryError& error) {
  static std::mutex report_mu;
  const std::string line = error.stderr_line() + "\n";
  std::lock_guard lock(report_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<base::ByteReader> stdin_byte_reader() {
  return std::make_unique<quroui::ai_agent::PipeReader>(
      quroui::runtime::ChildPipe(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)));
}

std::unique_ptr<base::ByteWriter> stdout_byte_writer() {
  return std::make_unique<quroui::ai_agent::PipeWriter>(
      quroui::runtime::ChildPipe(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)));
}

base::Task<std::expected<void, CliBoundaryError>> serve_mcp_stdio(
    std::string_view subcommand, const std::vector<quroui::api_types::StdioTool>& tools,
    McpToolHandler handler) {
  co_return co_await serve_mcp_stdio(subcommand, tools, std::move(handler), stdin_byte_reader(),
                                     stdout_byte_writer());
}

base::Task<std::expected<void, CliBoundaryError>> serve_mcp_stdio(
    std::string_view subcommand, const std::vector<quroui::api_types::StdioTool>& tools,
    McpToolHandler handler, std::unique_ptr<base::ByteReader> input,
    std::unique_ptr<base::ByteWriter> output) {
  using namespace asio::experimental::awaitable_operators;
  bool escaped = false;
  bool opened = false;
  try {
    auto session = std::make_shared<McpStdioSession>();
    auto peer = base::JsonRpcPeer::create(std::move(input), std::move(output));
    // The checks run as the reader loop dispatches each message, in wire
    // order; only the answering runs as a task of its own.
    auto refused = [] {
      return mcp_stdio_ready(
          std::unexpected(base::RpcError{kStdioInvalidRequest, "expected initialize first", {}}));
    };
    peer->on_request("initialize", [session](base::Json params) {
      session->mark_initialized();
      return mcp_stdio_ready(mcp_stdio_initialize_result(params));
    });
    peer->on_notification("notifications/initialized",
                          [session](const base::Json&) { session->refuse_before_initialize(); });
    peer->on_request("ping", [session, refused](base::Json) {
      if (session->refuse_before_initialize()) return refused();
      return mcp_stdio_ready(base::Json::object());
    });
    const auto* catalogue = &tools;
    peer->on_request("tools/list", [session, refused, catalogue](base::Json) {
      if (session->refuse_before_initialize()) return refused();
      return mcp_stdio_ready(quroui::api_types::sorted_tool_listing(*catalogue));
    });
    peer->on_request("tools/call", [session, refused, catalogue, handler](base::Json params) {
      if (session->refuse_before_initialize()) return refused();
      return mcp_stdio_call_tool(catalogue, handler, std::move(params));
    });
    co_await (peer->run() || mcp_stdio_wait_stop(session));
    opened = session->opened_properly();
  } catch (const std::exception&) {
    escaped = true;
  }
  if (escaped) {
    co_return std::unexpected(CliBoundaryError(subcommand, CliErrorKind::McpSessionEndedWithError,
                                               "MCP stdio session ended with an error"));
  }
  if (!opened) {
    co_return std::unexpected(CliBoundaryError(subcommand, CliErrorKind::McpStdioServeFailed,
                                               "failed to start MCP stdio server"));
  }
  co_return std::expected<void, CliBoundaryError>{};
}

}  // namespace pellixcore::commands
