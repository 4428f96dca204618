#include "quroui_mcp/connection_test.h"

#include <utility>

#include "base/logging.h"
#include "base/within.h"
#include "quro_config/mcp_server_config.h"
#include "quro_mcp/sse.h"
#include "quro_mcp/stdio.h"
#include "quro_mcp/streamable_http.h"
#include "quroui_ai_agent/runtime_status.h"
#include "quroui_runtime/env_references.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/resolver.h"

namespace quroui::mcp {

namespace connection_test {

std::string resolve_stdio_command(std::string_view command) {
  if (command.empty() || command.find_first_of("/\\") != std::string_view::npos) {
    return std::string(command);
  }
  if (auto found = runtime::resolve_command_path(command)) return found->string();
  return std::string(command);
}

}  // namespace connection_test

namespace {

constexpr std::string_view kConnectionTestTarget = "quroui_mcp::connection_test";

using connection_test::HandshakeStep;
using StepFailure = std::optional<McpConnectionTestResult> (*)(HandshakeStep,
                                                               const quro::mcp::McpError&);

// The three messages over a started transport; `classify` turns a step's
// error into the transport's result. The transport outlives the task.
base::Task<McpConnectionTestResult> run_connection_handshake(quro::mcp::McpTransport* transport,
                                                             StepFailure classify) {
  auto initialized = co_await transport->request(connection_test::build_initialize_request(1));
  if (!initialized) {
    co_return classify(HandshakeStep::Initialize, initialized.error())
        .value_or(connection_test::success_result(std::nullopt));
  }
  auto notified = co_await transport->notify(connection_test::build_initialized_notification());
  if (!notified) {
    if (auto failed = classify(HandshakeStep::Initialized, notified.error())) co_return *failed;
  }
  auto listed = co_await transport->request(connection_test::build_tools_list_request(2));
  if (!listed) {
    co_return classify(HandshakeStep::ToolsList, listed.error())
        .value_or(connection_test::success_result(std::nullopt));
  }
  co_return connection_test::success_result(listed->result);
}

// The handshake under the time limit; the timeout result when it passes.
base::Task<McpConnectionTestResult> bounded_connection_handshake(quro::mcp::McpTransport* transport,
                                                                 StepFailure classify,
                                                                 std::chrono::seconds limit) {
  auto handshake = run_connection_handshake(transport, classify);
  auto outcome = co_await base::within(std::move(handshake), limit);
  if (!outcome) co_return connection_test::timeout_result(limit);
  co_return std::move(*outcome);
}

}  // namespace

base::Task<McpConnectionTestResult> McpConnectionTestService::test_connection_with_runtime_scope(
    std::string name, api_types::McpTransport transport,
    std::optional<std::string> runtime_scope_id) const {
  base::log::debug(
      kConnectionTestTarget, "starting MCP connection test",
      {{"name", name}, {"transport", connection_test::describe_transport_for_log(transport)}});
  using api_types::McpConnectionTestErrorCode;
  if (auto* stdio = std::get_if<api_types::McpStdioTransport>(&transport)) {
    // A reference with no value fails the start: the server must not get
    // the reference's own text where it expects the value.
    if (auto expanded = runtime::expand_env_reference_values(stdio->env); !expanded) {
      co_return connection_test::failure_result(McpConnectionTestErrorCode::CommandStartFailed,
                                                std::move(expanded.error()), base::Json::object());
    }
    runtime::node_runtime::NodeRuntimeProgressReporter reporter;
    if (runtime_scope_id) reporter = runtime_reporter(std::move(*runtime_scope_id));
    auto test = test_stdio_inner(std::move(stdio->command), std::move(stdio->args),
                                 std::move(stdio->env), std::move(reporter));
    co_return co_await std::move(test);
  }
  auto* sse = std::get_if<api_types::McpSseTransport>(&transport);
  auto& headers =
      sse != nullptr ? sse->headers : std::get<api_types::McpHttpTransport>(transport).headers;
  if (auto expanded = runtime::expand_env_reference_values(headers); !expanded) {
    co_return connection_test::failure_result(McpConnectionTestErrorCode::ConnectionFailed,
                                              std::move(expanded.error()), base::Json::object());
  }
  if (sse != nullptr) {
    auto test = test_sse_inner(std::move(sse->url), std::move(sse->headers));
    auto outcome = co_await base::within(std::move(test), limit_);
    if (!outcome) co_return connection_test::timeout_result(limit_);
    co_return std::move(*outcome);
  }
  auto& http = std::get<api_types::McpHttpTransport>(transport);
  auto test = test_http_inner(std::move(http.url), std::move(http.headers));
  auto outcome = co_await base::within(std::move(test), limit_);
  if (!outcome) co_return connection_test::timeout_result(limit_);
  co_return std::move(*outcome);
}

base::Task<McpConnectionTestResult> McpConnectionTestService::test_stdio_inner(
    std::string command, std::vector<std::string> args, api_types::McpStringMap env,
    runtime::node_runtime::NodeRuntimeProgressReporter reporter) const {
  namespace nr = runtime::node_runtime;
  quro::config::McpServerConfig config;
  config.transport = quro::config::TransportType::Stdio;
  config.args = std::move(args);
  config.env = std::move(env);
  // The handshake carries its own limit, so the engine's per-request one
  // never decides first.
  quro::mcp::StdioOptions options{
      .discard_stderr = true, .skip_unreadable_lines = true, .request_timeout = limit_ * 2};
  const nr::RuntimeCommandProbe probe = nr::probe_runtime_command(command);
  if (probe.kind == nr::RuntimeCommandProbe::Kind::ManagedTool) {
    auto ensuring = nr::ensure_runtime_command_with_reporter(command, std::move(reporter));
    auto resolved = co_await std::move(ensuring);
    if (!resolved) {
      co_return connection_test::spawn_error_result(
          command, connection_test::runtime_resolution_error(std::move(resolved.error())));
    }
    options.program = std::move(*resolved);
    config.command = command;
  } else {
    config.command = connection_test::resolve_stdio_command(command);
  }

  auto started = quro::mcp::StdioTransport::start(config, std::move(options));
  if (!started) {
    const auto& cause = started.error().cause();
    connection_test::StartFailure failure{.kind = connection_test::StartFailure::Kind::Other,
                                          .text = started.error().message()};
    if (cause.kind == quro::mcp::McpErrorCause::Kind::Spawn) {
      failure = connection_test::start_failure_from_errno(cause.os_error);
    }
    co_return connection_test::spawn_error_result(command, failure);
  }
  std::unique_ptr<quro::mcp::StdioTransport> transport = std::move(*started);
  auto handshake =
      bounded_connection_handshake(transport.get(), &connection_test::stdio_step_failure, limit_);
  McpConnectionTestResult result = co_await std::move(handshake);
  // Kills the whole group and reaps the child; should this task be
  // destroyed before, the transport's destructor kills the group instead.
  auto closing = transport->close();
  co_await std::move(closing);
  co_return result;
}

base::Task<McpConnectionTestResult> McpConnectionTestService::test_sse_inner(
    std::string url, api_types::McpStringMap headers) const {
  auto connecting = quro::mcp::SseTransport::connect(
      std::move(url), connection_test::build_http_headers(headers),
      quro::mcp::SseOptions{.request_timeout = limit_ * 2, .endpoint_as_url_reference = true});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connection_test::sse_connect_failure(connected.error());
  std::shared_ptr<quro::mcp::SseTransport> transport = std::move(*connected);
  auto handshake = run_connection_handshake(transport.get(), &connection_test::sse_step_failure);
  McpConnectionTestResult result = co_await std::move(handshake);
  auto closing = transport->close();
  co_await std::move(closing);
  co_return result;
}

base::Task<McpConnectionTestResult> McpConnectionTestService::test_http_inner(
    std::string url, api_types::McpStringMap headers) const {
  auto transport = std::make_unique<quro::mcp::StreamableHttpTransport>(
      std::move(url), connection_test::build_http_headers(headers), limit_ * 2);
  auto handshake = run_connection_handshake(transport.get(), &connection_test::http_step_failure);
  co_return co_await std::move(handshake);
}

runtime::node_runtime::NodeRuntimeProgressReporter McpConnectionTestService::runtime_reporter(
    std::string scope_id) const {
  return ai_agent::node_runtime_reporter(
      broadcaster_, api_types::RuntimeStatusScope{.kind = api_types::RuntimeStatusScopeKind::Mcp,
                                                  .id = std::move(scope_id)});
}

}  // namespace quroui::mcp
