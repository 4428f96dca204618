#include "quroui_app/commands/error.h"

namespace pellixcore::commands {

std::string_view code_of(CliErrorKind kind) {
  switch (kind) {
    case CliErrorKind::RuntimeInitFailed:
      return "CLI_RUNTIME_INIT_FAILED";
    case CliErrorKind::DoctorDataDirRefused:
      return "CLI_DOCTOR_DATA_DIR_REFUSED";
    case CliErrorKind::DoctorDatabaseFailed:
      return "CLI_DOCTOR_DATABASE_FAILED";
    case CliErrorKind::DoctorDatabaseDamaged:
      return "CLI_DOCTOR_DATABASE_DAMAGED";
    case CliErrorKind::DoctorRegistryHydrateFailed:
      return "CLI_DOCTOR_REGISTRY_HYDRATE_FAILED";
    case CliErrorKind::PrepareManagedResourcesFailed:
      return "CLI_PREPARE_MANAGED_RESOURCES_FAILED";
    case CliErrorKind::McpEnvMissing:
      return "MCP_ENV_MISSING";
    case CliErrorKind::McpEnvInvalidPort:
      return "MCP_ENV_INVALID_PORT";
    case CliErrorKind::McpStdinTty:
      return "MCP_STDIN_TTY";
    case CliErrorKind::McpStdinReadFailed:
      return "MCP_STDIN_READ_FAILED";
    case CliErrorKind::McpStdinFrameInvalid:
      return "MCP_STDIN_FRAME_INVALID";
    case CliErrorKind::McpStdinJsonInvalid:
      return "MCP_STDIN_JSON_INVALID";
    case CliErrorKind::McpFrameTooLarge:
      return "MCP_FRAME_TOO_LARGE";
    case CliErrorKind::McpJsonSerializeFailed:
      return "MCP_JSON_SERIALIZE_FAILED";
    case CliErrorKind::McpTcpConnectFailed:
      return "MCP_TCP_CONNECT_FAILED";
    case CliErrorKind::McpTcpWriteFailed:
      return "MCP_TCP_WRITE_FAILED";
    case CliErrorKind::McpTcpReadFailed:
      return "MCP_TCP_READ_FAILED";
    case CliErrorKind::McpStdoutWriteFailed:
      return "MCP_STDOUT_WRITE_FAILED";
    case CliErrorKind::McpStdioServeFailed:
      return "MCP_STDIO_SERVE_FAILED";
    case CliErrorKind::McpSessionEndedWithError:
      return "MCP_SESSION_ENDED_WITH_ERROR";
    case CliErrorKind::McpTaskJoinPanic:
      return "MCP_TASK_JOIN_PANIC";
    case CliErrorKind::McpHttpConnectOrTimeout:
      return "MCP_HTTP_CONNECT_OR_TIMEOUT";
    case CliErrorKind::McpHttpResponseReadFailed:
      return "MCP_HTTP_RESPONSE_READ_FAILED";
    case CliErrorKind::McpHttpStatusError:
      return "MCP_HTTP_STATUS_ERROR";
    case CliErrorKind::McpToolRemoteError:
      return "MCP_TOOL_REMOTE_ERROR";
    case CliErrorKind::McpToolResponseUnexpected:
      return "MCP_TOOL_RESPONSE_UNEXPECTED";
  }
  return "CLI_INTERNAL_ERROR";
}

ExitClass exit_class_of(CliErrorKind kind) {
  switch (kind) {
    case CliErrorKind::McpEnvMissing:
    case CliErrorKind::McpEnvInvalidPort:
    case CliErrorKind::McpStdinTty:
    case CliErrorKind::McpStdinFrameInvalid:
    case CliErrorKind::McpStdinJsonInvalid:
    case CliErrorKind::McpFrameTooLarge:
      return ExitClass::InvalidInput;
    case CliErrorKind::McpTcpConnectFailed:
    case CliErrorKind::McpHttpConnectOrTimeout:
    case CliErrorKind::McpHttpStatusError:
      return ExitClass::Unavailable;
    default:
      return ExitClass::Failure;
  }
}

std::string CliBoundaryError::stderr_line() const {
  ProcessReport report{
      code_of(kind_), {{"subcommand", std::string(subcommand_)}}, message_, exit_class_of(kind_)};
  report.fields.insert(report.fields.end(), fields_.begin(), fields_.end());
  return report.stderr_line();
}

std::expected<std::uint16_t, CliBoundaryError> parse_required_port(std::string_view subcommand,
                                                                   std::string_view env_name,
                                                                   std::string_view value) {
  auto fail = [&] {
    return std::unexpected(
        CliBoundaryError(subcommand, CliErrorKind::McpEnvInvalidPort, "invalid MCP helper port")
            .with_field("env", std::string(env_name)));
  };
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail();
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return fail();
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace pellixcore::commands
