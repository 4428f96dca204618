#include "quroui_app/commands/cmd_mcp_bridge.h"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/wakeup.h"
#include "quroui_app/commands/cmd_team_stdio.h"
#include "quroui_app/commands/content_length_frame.h"
#include "quroui_app/commands/mcp_stdio_server.h"
#include "quroui_team/mcp_protocol.h"

namespace pellixcore::commands {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using BridgeOutcome = std::expected<void, CliBoundaryError>;

constexpr std::string_view kBridgeCommand = "mcp-bridge";
constexpr auto kBridgeTupleAwait = asio::as_tuple(asio::use_awaitable);

BridgeOutcome bridge_failure(CliErrorKind kind, std::string_view message) {
  return std::unexpected(CliBoundaryError(kBridgeCommand, kind, message));
}

// The first pump to end decides the bridge's outcome.
struct BridgeEnd {
  std::mutex mu;
  std::optional<BridgeOutcome> outcome;
  base::Wakeup done;

  void finish(BridgeOutcome result) {
    std::lock_guard lock(mu);
    if (outcome) return;
    outcome = std::move(result);
    done.notify();
  }
};

base::Task<BridgeOutcome> bridge_stdin_to_tcp(std::shared_ptr<tcp::socket> socket,
                                              std::string token, std::string slot_id) {
  auto input = stdin_byte_reader();
  ContentLengthDecoder decoder;
  std::array<char, 64 * 1024> buffer{};
  std::string carry;
  BridgeOutcome result;
  for (;;) {
    while (!carry.empty() && !decoder.ready()) {
      auto took = decoder.feed(carry);
      if (!took) {
        if (took.error() == ContentLengthFault::kFrameTooLarge) {
          result =
              std::unexpected(CliBoundaryError(kBridgeCommand, CliErrorKind::McpFrameTooLarge,
                                               "MCP stdio frame exceeds configured size limit")
                                  .with_field("limitBytes", std::to_string(kContentLengthMaxBody)));
        } else {
          result = bridge_failure(CliErrorKind::McpStdinFrameInvalid, "invalid MCP stdio frame");
        }
        break;
      }
      carry.erase(0, *took);
    }
    if (!result) break;
    if (decoder.ready()) {
      const std::string body = decoder.take();
      base::Json message = base::Json::parse(body, nullptr, false);
      if (body.empty() || message.is_discarded()) {
        result = bridge_failure(CliErrorKind::McpStdinJsonInvalid,
                                "stdin MCP frame body is not valid JSON");
        break;
      }
      if (message.is_object()) {
        auto method = message.find("method");
        if (method != message.end() && method->is_string() && *method == "initialize") {
          inject_auth(message, token, slot_id);
        }
      }
      const std::string payload = base::dump_compact(message);
      std::string frame = quroui::team::mcp::encode_frame_header(payload.size());
      frame += payload;
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(frame), kBridgeTupleAwait);
      if (ec) {
        result = bridge_failure(CliErrorKind::McpTcpWriteFailed,
                                "failed to write MCP frame to TCP listener");
        break;
      }
      continue;
    }
    auto got = co_await input->read_some(buffer);
    if (!got) {
      result = bridge_failure(CliErrorKind::McpStdinReadFailed,
                              "failed to read MCP stdio frame from stdin");
      break;
    }
    if (*got == 0) {
      if (decoder.in_body()) {
        result = bridge_failure(CliErrorKind::McpStdinReadFailed,
                                "failed to read MCP stdio frame from stdin");
      } else if (decoder.mid_message()) {
        result = bridge_failure(CliErrorKind::McpStdinFrameInvalid, "invalid MCP stdio frame");
      }
      break;
    }
    carry.append(buffer.data(), *got);
  }
  co_return result;
}

base::Task<BridgeOutcome> bridge_tcp_to_stdout(std::shared_ptr<tcp::socket> socket) {
  auto output = stdout_byte_writer();
  quroui::team::mcp::FrameDecoder decoder;
  std::array<char, 64 * 1024> buffer{};
  std::string carry;
  for (;;) {
    while (!carry.empty() && !decoder.ready()) {
      auto took = decoder.feed(carry);
      if (!took) {
        co_return bridge_failure(CliErrorKind::McpTcpReadFailed,
                                 "failed to read MCP frame from TCP listener");
      }
      carry.erase(0, *took);
    }
    if (decoder.ready()) {
      const std::string payload = decoder.take();
      std::string out = content_length_header(payload.size());
      out += payload;
      if (!co_await output->write_all(out)) {
        co_return bridge_failure(CliErrorKind::McpStdoutWriteFailed,
                                 "failed to write MCP stdio frame to stdout");
      }
      continue;
    }
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kBridgeTupleAwait);
    if (ec == asio::error::eof || ec == asio::error::connection_reset || (!ec && n == 0)) {
      co_return BridgeOutcome{};
    }
    if (ec) {
      co_return bridge_failure(CliErrorKind::McpTcpReadFailed,
                               "failed to read MCP frame from TCP listener");
    }
    carry.append(buffer.data(), n);
  }
}

// Runs one pump and records its end. `release` runs after that: the
// listener's reaction to it (closing when the agent's side is shut) must
// not end the bridge before this pump's own outcome is in.
base::Task<void> bridge_run_pump(std::shared_ptr<BridgeEnd> end, base::Task<BridgeOutcome> pump,
                                 std::function<void()> release = {}) {
  BridgeOutcome result =
      bridge_failure(CliErrorKind::McpTaskJoinPanic, "MCP bridge worker task failed");
  try {
    result = co_await std::move(pump);
  } catch (const std::exception&) {
  }
  end->finish(std::move(result));
  if (release) release();
}

base::Task<bool> bridge_connect(std::shared_ptr<tcp::socket> socket, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
  const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  auto done = co_await (socket->async_connect(to, kBridgeTupleAwait) ||
                        limit.async_wait(kBridgeTupleAwait));
  if (done.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(done));
}

}  // namespace

void inject_auth(base::Json& message, std::string_view token, std::string_view slot_id) {
  if (!message.is_object()) return;
  if (!message.contains("params")) message["params"] = base::Json::object();
  base::Json& params = message["params"];
  if (!params.is_object()) return;
  params["auth_token"] = std::string(token);
  params["slot_id"] = std::string(slot_id);
}

base::Task<std::expected<void, CliBoundaryError>> run_mcp_bridge() {
  auto env = team_env_from_process(kBridgeCommand);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  if (!co_await bridge_connect(socket, env->port)) {
    co_return std::unexpected(CliBoundaryError(kBridgeCommand, CliErrorKind::McpTcpConnectFailed,
                                               "failed to connect to local MCP TCP listener")
                                  .with_field("host", "127.0.0.1")
                                  .with_field("port", std::to_string(env->port)));
  }
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  if (::isatty(STDIN_FILENO) == 1) {
    co_return bridge_failure(CliErrorKind::McpStdinTty,
                             "stdin must be provided by an MCP-capable agent CLI");
  }
  auto end = std::make_shared<BridgeEnd>();
  // Two independent tasks: the one still running when the other ends goes
  // with the process.
  // When the agent's side ends, the listener sees the end of what it sends.
  auto release_write_half = [socket] {
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
  };
  asio::co_spawn(executor,
                 bridge_run_pump(end, bridge_stdin_to_tcp(socket, env->token, env->slot_id),
                                 std::move(release_write_half)),
                 asio::detached);
  asio::co_spawn(executor, bridge_run_pump(end, bridge_tcp_to_stdout(socket)), asio::detached);
  for (;;) {
    {
      std::lock_guard lock(end->mu);
      if (end->outcome) co_return std::move(*end->outcome);
    }
    co_await end->done.wait();
  }
}

}  // namespace pellixcore::commands
