#include "quroui_app/commands/cmd_team_stdio.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "quroui_api_types/team_tools.h"
#include "quroui_app/commands/mcp_stdio_server.h"
#include "quroui_team/mcp_protocol.h"

namespace pellixcore::commands {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTeamStdioCommand = "mcp-team-stdio";
constexpr auto kTeamTupleAwait = asio::as_tuple(asio::use_awaitable);

// A failed call: reported on standard error, answered as a tool error.
base::Json team_stdio_local_failure(CliErrorKind kind, std::string_view message,
                                    std::optional<std::uint16_t> port = std::nullopt) {
  if (port) {
    report_helper_error(CliBoundaryError(kTeamStdioCommand, kind, message)
                            .with_field("host", "127.0.0.1")
                            .with_field("port", std::to_string(*port)));
  } else {
    report_helper_error(CliBoundaryError(kTeamStdioCommand, kind, message));
  }
  return mcp_tool_error(code_of(kind), std::string(message));
}

base::Task<void> team_stdio_sleep(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(kTeamTupleAwait);
}

base::Task<std::expected<void, CliErrorKind>> team_stdio_connect(tcp::socket& socket,
                                                                 std::uint16_t port) {
  const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [ec] = co_await socket.async_connect(to, kTeamTupleAwait);
  if (ec) co_return std::unexpected(CliErrorKind::McpTcpConnectFailed);
  co_return std::expected<void, CliErrorKind>{};
}

base::Task<std::expected<std::string, CliErrorKind>> team_stdio_read_frame(
    tcp::socket& socket, quroui::team::mcp::FrameDecoder& decoder, std::string& carry) {
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    while (!carry.empty() && !decoder.ready()) {
      auto took = decoder.feed(carry);
      if (!took) co_return std::unexpected(CliErrorKind::McpTcpReadFailed);
      carry.erase(0, *took);
    }
    if (decoder.ready()) co_return decoder.take();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTeamTupleAwait);
    if (ec || n == 0) co_return std::unexpected(CliErrorKind::McpTcpReadFailed);
    carry.append(buffer.data(), n);
  }
}

base::Task<std::expected<void, CliErrorKind>> team_stdio_write_frame(tcp::socket& socket,
                                                                     std::string payload) {
  std::string frame = quroui::team::mcp::encode_frame_header(payload.size());
  frame += payload;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), kTeamTupleAwait);
  if (ec) co_return std::unexpected(CliErrorKind::McpTcpWriteFailed);
  co_return std::expected<void, CliErrorKind>{};
}

// initialize, its answer dropped, then tools/call and its answer.
base::Task<std::expected<std::string, CliErrorKind>> team_stdio_exchange(tcp::socket& socket,
                                                                         std::string initialize,
                                                                         std::string call) {
  quroui::team::mcp::FrameDecoder decoder;
  std::string carry;
  if (auto w = co_await team_stdio_write_frame(socket, std::move(initialize)); !w) {
    co_return std::unexpected(w.error());
  }
  if (auto r = co_await team_stdio_read_frame(socket, decoder, carry); !r) {
    co_return std::unexpected(r.error());
  }
  if (auto w = co_await team_stdio_write_frame(socket, std::move(call)); !w) {
    co_return std::unexpected(w.error());
  }
  co_return co_await team_stdio_read_frame(socket, decoder, carry);
}

// The texts of a tool result's content items, one per line; none when
// `content` is no array or holds no text.
std::optional<std::string> team_stdio_content_text(const base::Json& result) {
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    const std::string* text = base::string_member(item, "text");
    if (text == nullptr) continue;
    if (joined) {
      *joined += '\n';
      *joined += *text;
    } else {
      joined = *text;
    }
  }
  return joined;
}

base::Json team_stdio_remote_error(std::string_view cause, std::optional<base::Json> upstream,
                                   std::optional<base::Json> domain) {
  std::string message = "local team tool returned an error";
  if (!base::trim_unicode(cause).empty()) {
    message += ": ";
    message += cause;
  }
  return mcp_tool_error("MCP_TOOL_REMOTE_ERROR", std::move(message), std::move(upstream),
                        std::move(domain));
}

}  // namespace

std::expected<TeamStdioEnv, CliBoundaryError> team_env_from_process(std::string_view subcommand) {
  auto port_text = required_helper_env(subcommand, "TEAM_MCP_PORT");
  if (!port_text) return std::unexpected(std::move(port_text.error()));
  auto token = required_helper_env(subcommand, "TEAM_MCP_TOKEN");
  if (!token) return std::unexpected(std::move(token.error()));
  auto slot = required_helper_env(subcommand, "TEAM_AGENT_SLOT_ID");
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto port = parse_required_port(subcommand, "TEAM_MCP_PORT", *port_text);
  if (!port) return std::unexpected(std::move(port.error()));
  TeamStdioEnv env;
  env.port = *port;
  env.token = std::move(*token);
  env.slot_id = std::move(*slot);
  return env;
}

base::Json team_answer_to_tool_result(std::string_view answer_bytes) {
  auto unexpected_answer = [] {
    return team_stdio_local_failure(CliErrorKind::McpToolResponseUnexpected,
                                    "unexpected local team tool response");
  };
  base::Json answer = base::Json::parse(base::utf8_lossy(answer_bytes), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return unexpected_answer();
  if (answer.contains("error")) {
    const base::Json& error = answer["error"];
    const std::string* cause = error.is_object() ? base::string_member(error, "message") : nullptr;
    return team_stdio_remote_error(cause ? *cause : std::string_view(),
                                   extract_nested_code(answer, {"error", "code"}),
                                   first_nested_code(answer, {{"error", "data", "domainCode"},
                                                              {"error", "data", "code"},
                                                              {"error", "data", "errorCode"}}));
  }
  if (!answer.contains("result")) return unexpected_answer();
  const base::Json& result = answer["result"];
  if (result.is_string()) return mcp_tool_success(result.get<std::string>());
  if (!result.is_object()) return unexpected_answer();
  if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean() && *flag) {
    return team_stdio_remote_error(
        team_stdio_content_text(result).value_or(""),
        first_nested_code(result, {{"structuredContent", "upstreamCode"}, {"upstreamCode"}}),
        first_nested_code(result, {{"structuredContent", "domainCode"},
                                   {"structuredContent", "code"},
                                   {"structuredContent", "errorCode"},
                                   {"domainCode"},
                                   {"code"},
                                   {"errorCode"}}));
  }
  auto joined = team_stdio_content_text(result);
  if (!joined) return unexpected_answer();
  return mcp_tool_success(std::move(*joined));
}

base::Task<base::Json> forward_to_team_listener(TeamStdioEnv env, std::string tool,
                                                base::Json arguments) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected =
      co_await (team_stdio_connect(socket, env.port) || team_stdio_sleep(env.connect_limit));
  if (connected.index() != 0 || !std::get<0>(connected)) {
    co_return team_stdio_local_failure(CliErrorKind::McpTcpConnectFailed,
                                       "failed to connect to local MCP TCP listener", env.port);
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const base::Json initialize = {{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "initialize"},
                                 {"params", {{"auth_token", env.token}, {"slot_id", env.slot_id}}}};
  const base::Json call = {{"jsonrpc", "2.0"},
                           {"id", 2},
                           {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
  auto exchanged = co_await (
      team_stdio_exchange(socket, base::dump_compact(initialize), base::dump_compact(call)) ||
      team_stdio_sleep(env.exchange_limit));
  socket.close(ignored);
  if (exchanged.index() != 0) {
    co_return team_stdio_local_failure(CliErrorKind::McpTcpReadFailed,
                                       "failed to read MCP frame from TCP listener");
  }
  auto& answer = std::get<0>(exchanged);
  if (!answer) {
    co_return answer.error() == CliErrorKind::McpTcpWriteFailed
        ? team_stdio_local_failure(CliErrorKind::McpTcpWriteFailed,
                                   "failed to write MCP frame to TCP listener")
        : team_stdio_local_failure(CliErrorKind::McpTcpReadFailed,
                                   "failed to read MCP frame from TCP listener");
  }
  co_return team_answer_to_tool_result(*answer);
}

base::Task<std::expected<void, CliBoundaryError>> run_team_stdio() {
  auto env = team_env_from_process(kTeamStdioCommand);
  if (!env) co_return std::unexpected(std::move(env.error()));
  TeamStdioEnv shared = std::move(*env);
  McpToolHandler handler = [shared](std::string tool, base::Json arguments) {
    return forward_to_team_listener(shared, std::move(tool), std::move(arguments));
  };
  co_return co_await serve_mcp_stdio(kTeamStdioCommand, quroui::api_types::team_stdio_tools(),
                                     std::move(handler));
}

}  // namespace pellixcore::commands
