#include "base/on_strand.h"
#include "quroui_ai_agent/protocol/acp/process_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;

// The agent's exit, not the end of its stdout, ends the connection; the
// grace lets the reader take what the agent wrote just before it left.
base::Task<void> end_connection_after_exit(std::shared_ptr<CliAgentProcess> process,
                                           std::weak_ptr<acp::AcpProtocol> connection) {
  auto waiting = process->wait_for_exit();
  // No status means the wait failed: nothing is known about the agent.
  if (!co_await std::move(waiting)) co_return;
  if (connection.expired()) co_return;
  asio::steady_timer grace(co_await asio::this_coro::executor, kExitDrainGrace);
  co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  if (auto live = connection.lock()) live->end_connection();
}

}  // namespace

base::Task<ProcessHandshake> handshake_with_process(std::shared_ptr<CliAgentProcess> process,
                                                    AgentStdio stdio, acp::AcpChannels channels,
                                                    acp::AcpProtocolOptions options,
                                                    std::chrono::milliseconds exit_grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto connecting = acp::AcpProtocol::connect(
      std::make_unique<PipeWriter>(std::move(stdio.stdin_pipe)),
      std::make_unique<PipeReader>(std::move(stdio.stdout_pipe)), std::move(channels), options);
  auto exiting = process->wait_for_exit();
  auto racing = base::first_of(std::move(exiting), std::move(connecting));
  auto raced = co_await std::move(racing);

  ProcessHandshake outcome;
  if (raced.index() == 0) {
    outcome.exited = true;
    outcome.exit_status = std::get<0>(std::move(raced));
  } else {
    auto connected = std::get<1>(std::move(raced));
    if (connected) {
      outcome.protocol = std::move(*connected);
      asio::co_spawn(co_await asio::this_coro::executor,
                     end_connection_after_exit(process, outcome.protocol), asio::detached);
      co_return outcome;
    }
    outcome.error = std::move(connected.error());
    // A handshake that merely timed out has no such race with the exit.
    if (outcome.error->kind() != AcpError::Kind::InitTimeout) {
      auto waiting = process->wait_for_exit_within(exit_grace);
      outcome.exit_status = co_await std::move(waiting);
      outcome.exited = outcome.exit_status.has_value() || process->exit_status().has_value();
      if (outcome.exited) outcome.error.reset();
    }
  }
  if (outcome.exited) {
    auto draining = process->wait_for_stderr_end(exit_grace);
    co_await std::move(draining);
  }
  co_return outcome;
}

}  // namespace quroui::ai_agent
