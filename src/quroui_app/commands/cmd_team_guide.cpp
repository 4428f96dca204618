#include "quroui_app/commands/cmd_team_guide.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "base/http_client.h"
#include "base/utf8.h"
#include "quroui_api_types/team_tools.h"
#include "quroui_app/commands/mcp_stdio_server.h"

namespace pellixcore::commands {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kGuideStdioCommand = "mcp-guide-stdio";
constexpr std::string_view kGuideConnectText =
    "failed to connect to local guide server or request timed out";
constexpr std::string_view kGuideUnexpectedText = "unexpected local guide tool response";
constexpr std::string_view kGuideReadFailedText = "failed to read local guide server response";
// Waits before the second, third and fourth attempt.
constexpr std::array<std::chrono::milliseconds, 3> kGuideRetryWaits = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(3000)};

base::Json guide_unexpected() {
  return mcp_tool_error("MCP_TOOL_RESPONSE_UNEXPECTED", std::string(kGuideUnexpectedText));
}

bool guide_created_team(const base::Json& reply) {
  auto text = [&](std::string_view key) { return base::string_member(reply, key) != nullptr; };
  const std::string* status = base::string_member(reply, "status");
  return status != nullptr && *status == "team_created" && text("teamId") && text("route") &&
         text("next_step");
}

struct GuideCall {
  std::shared_ptr<const base::http::Client> client;
  GuideEnv env;
};

base::Task<base::Json> guide_forward_tool(std::shared_ptr<const GuideCall> call, std::string tool,
                                          base::Json arguments) {
  const std::string url = "http://127.0.0.1:" + std::to_string(call->env.port) + "/tool";
  const base::Json body = {{"tool", tool},
                           {"args", std::move(arguments)},
                           {"backend", call->env.backend},
                           {"conversation_id", call->env.conversation_id},
                           {"user_id", call->env.user_id}};
  const std::string body_text = base::dump_compact(body);
  const CliBoundaryError connect_failure(kGuideStdioCommand, CliErrorKind::McpHttpConnectOrTimeout,
                                         kGuideConnectText);
  std::optional<base::http::Response> response;
  for (std::size_t attempt = 0; attempt < 4 && !response; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kGuideRetryWaits[attempt - 1]);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    base::http::ClientRequest request{.method = "POST",
                                      .url = url,
                                      .headers = {{"Authorization", "Bearer " + call->env.token},
                                                  {"Content-Type", "application/json"}},
                                      .body = body_text};
    auto sent = co_await call->client->send(std::move(request));
    if (sent) {
      response = std::move(*sent);
      break;
    }
    report_helper_error(connect_failure);
    // A request that may have reached the guide is not sent again.
    if (sent.error().kind != base::http::ClientError::Kind::Connect) break;
  }
  if (!response) {
    co_return mcp_tool_error("MCP_HTTP_CONNECT_OR_TIMEOUT", std::string(kGuideConnectText));
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    co_return mcp_tool_error("MCP_HTTP_STATUS_ERROR",
                             "local guide server returned HTTP " + std::to_string(status));
  }
  std::string reply;
  bool read_failed = false;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      read_failed = true;
      break;
    }
    if (!*chunk) break;
    reply += **chunk;
  }
  if (read_failed) {
    report_helper_error(CliBoundaryError(
        kGuideStdioCommand, CliErrorKind::McpHttpResponseReadFailed, kGuideReadFailedText));
    co_return mcp_tool_error("MCP_HTTP_RESPONSE_READ_FAILED", std::string(kGuideReadFailedText));
  }
  co_return guide_reply_to_tool_result(tool, reply);
}

}  // namespace

std::expected<GuideEnv, CliBoundaryError> guide_env_from_process() {
  auto port_text = required_helper_env(kGuideStdioCommand, "QURO_MCP_PORT");
  if (!port_text) return std::unexpected(std::move(port_text.error()));
  auto token = required_helper_env(kGuideStdioCommand, "QURO_MCP_TOKEN");
  if (!token) return std::unexpected(std::move(token.error()));
  GuideEnv env;
  env.token = std::move(*token);
  env.backend = optional_helper_env("QURO_MCP_BACKEND");
  env.conversation_id = optional_helper_env("QURO_MCP_CONVERSATION_ID");
  env.user_id = optional_helper_env("QURO_MCP_USER_ID");
  auto port = parse_required_port(kGuideStdioCommand, "QURO_MCP_PORT", *port_text);
  if (!port) return std::unexpected(std::move(port.error()));
  env.port = *port;
  return env;
}

base::Json guide_reply_to_tool_result(std::string_view tool, std::string_view body) {
  base::Json reply = base::Json::parse(base::utf8_lossy(body), nullptr, false);
  if (reply.is_discarded()) return guide_unexpected();
  if (reply.is_object()) {
    if (tool == "quro_create_team") {
      if (guide_created_team(reply)) return mcp_tool_success(base::dump_compact(reply));
    } else if (const std::string* result = base::string_member(reply, "result")) {
      return mcp_tool_success(*result);
    }
    if (reply.contains("error")) {
      return mcp_tool_error("MCP_TOOL_REMOTE_ERROR", "local guide tool returned an error",
                            extract_nested_code(reply, {"error", "code"}),
                            first_nested_code(reply, {{"error", "data", "domainCode"},
                                                      {"error", "data", "code"},
                                                      {"error", "data", "errorCode"}}));
    }
  }
  return guide_unexpected();
}

base::Task<std::expected<void, CliBoundaryError>> run_team_guide() {
  auto env = guide_env_from_process();
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto client = base::http::Client::create(
      {.connect_timeout = std::chrono::seconds(5), .request_timeout = std::chrono::seconds(60)});
  if (!client) {
    // No client without the limits: an unbounded one could hang a call.
    co_return std::unexpected(CliBoundaryError(
        kGuideStdioCommand, CliErrorKind::McpStdioServeFailed, "failed to start MCP stdio server"));
  }
  auto call = std::make_shared<const GuideCall>(
      GuideCall{std::make_shared<const base::http::Client>(std::move(*client)), std::move(*env)});
  McpToolHandler handler = [call](std::string tool, base::Json arguments) {
    return guide_forward_tool(call, std::move(tool), std::move(arguments));
  };
  co_return co_await serve_mcp_stdio(kGuideStdioCommand, quroui::api_types::guide_stdio_tools(),
                                     std::move(handler));
}

}  // namespace pellixcore::commands
