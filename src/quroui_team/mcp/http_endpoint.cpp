#include "quroui_team/mcp/http_endpoint.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <utility>

#include "base/utf8.h"
#include "quroui_team/mcp_protocol.h"
#include "quroui_team/roster.h"

namespace quroui::team::mcp {
namespace {
namespace http_mcp_impl {

constexpr auto kHttpNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string http_status_only(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\n\r\n", status);
}

std::string http_json_answer(const base::Json& body) {
  const std::string text = base::dump_compact(body);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      text.size(), text);
}

base::Json tool_result_of(const std::expected<std::string, std::string>& outcome) {
  if (outcome) return {{"content", base::Json::array({{{"type", "text"}, {"text", *outcome}}})}};
  return {{"content", base::Json::array({{{"type", "text"}, {"text", outcome.error()}}})},
          {"isError", true}};
}

}  // namespace http_mcp_impl
}  // namespace

TeamMcpHttpEndpoint::TeamMcpHttpEndpoint(std::string team_id,
                                         std::shared_ptr<TeammateManager> roster,
                                         std::shared_ptr<ITeamMcpTools> tools,
                                         std::chrono::milliseconds time_limit)
    : team_id_(std::move(team_id)),
      roster_(std::move(roster)),
      tools_(std::move(tools)),
      time_limit_(time_limit) {}

base::Task<std::string> TeamMcpHttpEndpoint::answer(const HttpMcpRequestReader& request,
                                                    std::shared_ptr<const TeamMcpServer> server) {
  using namespace http_mcp_impl;
  if (request.state() != HttpMcpRequestReader::State::Complete)
    co_return http_status_only("400 Bad Request");
  const std::string slot_id = request.header("x-slot-id").value_or("");
  const std::string authorization = request.header("authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) || !server ||
      !server->authenticates(slot_id, std::string_view(authorization).substr(kBearer.size()))) {
    co_return http_status_only("401 Unauthorized");
  }
  base::Json message = base::Json::parse(request.body(), nullptr, false);
  if (message.is_discarded()) co_return http_status_only("400 Bad Request");
  const std::string* method = base::string_member(message, "method");
  base::Json id = message.is_object() && message.contains("id") ? message["id"] : base::Json();
  if (method && *method == "notifications/initialized")
    co_return std::string("HTTP/1.1 204 No Content\r\n\r\n");

  base::Json response{{"id", id}, {"jsonrpc", "2.0"}};
  if (method && *method == "initialize") {
    response["result"] = initialize_result();
  } else if (method && *method == "tools/list") {
    response["result"] = {{"tools", tools_ ? tools_->list_tools() : base::Json::array()}};
  } else if (method && *method == "tools/call") {
    base::Json params = message.contains("params") ? message["params"] : base::Json::object();
    const std::string* name = base::string_member(params, "name");
    TeamToolCall call{.team_id = team_id_,
                      .caller_slot_id = slot_id,
                      .caller_role = TeammateRole::Teammate,
                      .tool = name ? *name : std::string(),
                      .arguments = params.is_object() && params.contains("arguments")
                                       ? params["arguments"]
                                       : base::Json::object()};
    if (roster_) {
      auto getting = roster_->get_agent(slot_id);
      auto agent = co_await std::move(getting);
      if (agent) call.caller_role = agent->role;
    }
    std::expected<std::string, std::string> outcome =
        std::unexpected(std::string("team tools are not available"));
    if (tools_) {
      auto calling = tools_->call_tool(std::move(call));
      outcome = co_await std::move(calling);
    }
    response["result"] = tool_result_of(outcome);
  } else {
    response["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  co_return http_json_answer(response);
}

base::Task<void> TeamMcpHttpEndpoint::serve(int socket_fd,
                                            std::shared_ptr<const TeamMcpServer> server) {
  using namespace http_mcp_impl;
  using boost::asio::ip::tcp;
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), socket_fd, ec);
  if (ec) {
    ::close(socket_fd);
    co_return;
  }
  // The limit covers the whole request: a peer that trickles bytes is cut
  // off as one that sends nothing.
  boost::asio::steady_timer deadline(executor, time_limit_);
  bool expired = false;
  deadline.async_wait([&socket, &expired](boost::system::error_code wait_ec) {
    if (wait_ec) return;
    expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  HttpMcpRequestReader reader;
  std::array<char, 8192> chunk{};
  while (reader.state() == HttpMcpRequestReader::State::NeedMore) {
    auto [read_ec, n] = co_await socket.async_read_some(boost::asio::buffer(chunk), kHttpNoThrow);
    if (read_ec || n == 0 || expired) {
      deadline.cancel();
      co_return;
    }
    reader.feed(std::string_view(chunk.data(), n));
  }
  deadline.cancel();
  auto answering = answer(reader, std::move(server));
  const std::string reply = co_await std::move(answering);
  auto [write_ec, written] =
      co_await boost::asio::async_write(socket, boost::asio::buffer(reply), kHttpNoThrow);
  (void)write_ec;
  (void)written;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace quroui::team::mcp
