// The ACP initialize handshake with an agent process that has just been
// started, raced against that process's exit: an agent that dies before it
// answers is a crash with an exit status and stderr, not merely a lost
// connection. Shared by the conversation agents and the custom-agent probe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/task.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/protocol/acp/acp_protocol.h"
#include "quroui_ai_agent/protocol/error.h"
#include "quroui_runtime/spawn.h"

namespace quroui::ai_agent {

// How long the connection of an agent that has exited goes on reading what
// the agent wrote before its exit, when no end of file comes.
inline constexpr std::chrono::milliseconds kExitDrainGrace{500};

// How the handshake ended; exactly one of `protocol`, `error` and `exited`
// describes it.
struct ProcessHandshake {
  // The connection, when the agent answered initialize.
  std::shared_ptr<acp::AcpProtocol> protocol;
  // Why the connection failed while the process still ran.
  std::optional<AcpError> error;
  // The process ended before the handshake completed.
  bool exited = false;
  // Its exit status, when it could be read.
  std::optional<runtime::ExitStatus> exit_status;
};

// Connects the ACP client over `stdio` (taken from `process`) with
// `channels` and `options`, and waits for the first of the handshake's
// result and the process's exit. A failed handshake other than a timeout
// usually means the agent's output ended a moment before its exit is seen,
// so the exit is then awaited for up to `exit_grace` more. Once the process
// is known to have exited, its stderr reader gets up to `exit_grace` to
// reach the end of the agent's last words. Stops nothing: the caller owns
// the process and decides its fate.
//
// A connection that was made ends at the latest `kExitDrainGrace` after the
// process's exit (AcpProtocol::end_connection): helpers the agent started
// may hold its stdout open long after it is gone, and the connection must
// not wait for them to end the agent's requests (a running prompt above
// all) as lost.
base::Task<ProcessHandshake> handshake_with_process(std::shared_ptr<CliAgentProcess> process,
                                                    AgentStdio stdio, acp::AcpChannels channels,
                                                    acp::AcpProtocolOptions options,
                                                    std::chrono::milliseconds exit_grace);

}  // namespace quroui::ai_agent
