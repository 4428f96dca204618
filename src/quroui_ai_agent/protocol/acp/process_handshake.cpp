#include "quroui_ai_agent/protocol/acp/process_handshake.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"

namespace quroui::ai_agent {

base::Task<ProcessHandshake> handshake_with_process(std::shared_ptr<CliAgentProcess> process,
                                                    AgentStdio stdio, acp::AcpChannels channels,
                                                    acp::AcpProtocolOptions options,
                                                    std::chrono::milliseconds exit_grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto connecting = acp::AcpProtocol::connect(
      std::make_unique<PipeWriter>(std::move(stdio.stdin_pipe)),
      std::make_unique<PipeReader>(std::move(stdio.stdout_pipe)), std::move(channels), options);
  auto exiting = process->wait_for_exit();
  auto raced = co_await (std::move(exiting) || std::move(connecting));

  ProcessHandshake outcome;
  if (raced.index() == 0) {
    outcome.exited = true;
    outcome.exit_status = std::get<0>(std::move(raced));
  } else {
    auto connected = std::get<1>(std::move(raced));
    if (connected) {
      outcome.protocol = std::move(*connected);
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
