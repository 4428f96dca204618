// The connection probe of a user-defined agent command: is this command
// really an ACP agent? Run before a custom agent is stored and when the user
// presses the connection test.
//
//   auto outcome = co_await try_connect_custom_agent({}, "my-agent --acp", {"--verbose"},
//                                                    data_dir, {{"TOKEN", "x"}});
//   std::holds_alternative<api_types::TryConnectSuccess>(outcome)
//
// The probe finds the program (preparing the managed Node runtime for node,
// npm and npx), starts it in a folder made for this probe alone, performs
// the ACP initialize handshake and shuts everything down again. Nothing of
// it survives: on every way out (success, failure, time limit, cancellation
// of the caller) the agent's process group is killed, the agent reaped and
// its folder removed.
// Several probes may run at once; they share only the Node runtime
// preparation, which serialises itself.
//
// Log events use the target "quroui_ai_agent::protocol::custom_agent_probe".
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::ai_agent {

// The probe's finding: success (the agent answered initialize), fail_cli
// (the program could not be found) or fail_acp (it was found, but the
// handshake failed or ran out of time), each failure with its message.
using CustomAgentProbeOutcome = api_types::TryConnectCustomAgentResponse;

// The probe's two time limits; tests shorten them.
struct CustomAgentProbeOptions {
  // How long the agent has to answer initialize.
  std::chrono::milliseconds initialize_timeout{std::chrono::seconds(30)};
  // The whole run: start, handshake and clean-up.
  std::chrono::milliseconds overall_limit{std::chrono::seconds(35)};
};

// The first word of `command` (a run between Unicode white space); the text
// unchanged when it holds no word.
std::string_view first_token(std::string_view command);

// Probes `command` as typed, read as agent_command_line reads it (an
// unterminated quote is fail_cli with its message): its program, then its
// other words and `args` as the arguments. The program is classified as
// the managed Node runtime does it:
//   node, npm, npx   the runtime's tool, the runtime prepared first with its
//                    steps reported to `reporter` (may be empty); a
//                    preparation failure is fail_cli with its message;
//   a path           fail_cli "command '<program>' not found" when its
//                    metadata cannot be read;
//   another word     fail_cli "command '<program>' not found in PATH".
// The agent then runs with the tool's leading arguments and those, the
// environment of spawn_for_sdk for `data_dir` plus `env` (then the tool's
// own pairs), and as working directory a fresh folder of its own (0700)
// under "`data_dir`/runtime/probes" (under the system's temporary
// directory when `data_dir` is empty), removed when the probe ends.
// fail_acp messages: "spawn failed: <error>" (also when that folder cannot
// be made), "stdio not available after spawn_for_sdk", "ACP initialize
// failed: <AcpError text>" (a silent agent: "Initialize handshake timed out
// after 30s"), "CLI exited before ACP initialize completed (status=<exit status>): <trimmed stderr>" (without
// ": <stderr>" when it wrote none; status "unknown" when unreadable), and
// "ACP initialize did not complete within 35s" when the overall limit
// passes. Never fails otherwise and stores nothing.
base::Task<CustomAgentProbeOutcome> try_connect_custom_agent(
    runtime::node_runtime::NodeRuntimeProgressReporter reporter, std::string command,
    std::vector<std::string> args, std::filesystem::path data_dir,
    std::map<std::string, std::string> env, CustomAgentProbeOptions options = {});

}  // namespace quroui::ai_agent
