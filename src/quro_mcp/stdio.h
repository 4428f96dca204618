// An MCP server run as a child process, spoken to in JSON-RPC lines: requests
// and notifications go to its standard input, answers come back on its
// standard output, one compact JSON message per line. Its standard error is
// the backend's own unless the options discard it.
//
//   auto t = StdioTransport::start(server_config);   // McpError on failure
//   auto answer = co_await (*t)->request(JsonRpcRequest::make(1, "tools/list"));
//
// Answers are matched to requests by id: one reader task (started with the
// first request or notification, on that caller's executor) reads every line
// and hands each answer to the waiting request of its id. Lines that carry
// `method` (the server's own notifications and requests) are skipped, as are
// answers nobody waits for. A line that is not an answer at all fails the
// oldest waiting request with the parse error (unless the options skip such
// lines); an error answer without an id (the server could not read a
// request) goes to the oldest waiting request too. When the server's output
// ends, or the transport is closed, every waiting and every later request
// fails with "Child process stdout closed". A line longer than
// kMaxMessageBytes ends the output the same way, with its own error. A
// request waits at most `request_timeout` for its answer.
//
// The child leads its own process group. `close` and the destructor kill the
// whole group, so helpers the server started (an npx-launched server's node
// process) go with it. The executor the reader task runs on must outlive the
// child's output (it ends when the group is killed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/task.h"
#include "quro_config/mcp_server_config.h"
#include "quro_mcp/protocol.h"
#include "quro_mcp/transport.h"
#include "quroui_runtime/node_runtime/resolved_command.h"

namespace quro::mcp {

// How `StdioTransport::start` runs the server, beyond its configuration.
struct StdioOptions {
  // Started in place of a search for `config.command`: a program the caller
  // resolved itself (a managed runtime's binary), run unchanged with its own
  // leading args and env, then the configured args and env.
  // `config.command` may then be absent; it still names the server in texts.
  std::optional<quroui::runtime::node_runtime::ResolvedCommand> program = std::nullopt;
  // The child's standard error goes to the null device rather than being
  // the backend's own.
  bool discard_stderr = false;
  // Lines that do not read as JSON-RPC (a server logging to its standard
  // output) are passed over instead of failing the oldest waiting request.
  bool skip_unreadable_lines = false;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

class StdioTransport final : public McpTransport {
 public:
  // Starts `config.command` with `config.args`, `config.env` added to the
  // backend's environment, in the backend's current directory. Errors:
  // Initialization "stdio transport requires 'command'" without a command;
  // Transport "Failed to spawn '<command>': <os error>".
  // `request_timeout` bounds each request's wait for its answer. A failed
  // spawn's error has cause Spawn with the errno.
  static std::expected<std::unique_ptr<StdioTransport>, McpError> start(
      const config::McpServerConfig& config,
      std::chrono::milliseconds request_timeout = kRequestTimeout);
  static std::expected<std::unique_ptr<StdioTransport>, McpError> start(
      const config::McpServerConfig& config, StdioOptions options);

  // Kills the child's process group if it still runs.
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  base::Task<std::expected<JsonRpcResponse, McpError>> request(JsonRpcRequest request) override;
  base::Task<std::expected<void, McpError>> notify(JsonRpcRequest notification) override;
  // Kills the child's process group and waits for the child; always succeeds.
  base::Task<std::expected<void, McpError>> close() override;

  // The child's pid while it has not been reaped.
  std::optional<pid_t> pid() const;

  struct Shared;

 private:
  explicit StdioTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace quro::mcp
