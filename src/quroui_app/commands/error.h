// Failures of the helper commands (doctor, resource preparation, the MCP
// helper commands).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quroui_app/process_report.h"

namespace pellixcore::commands {

enum class CliErrorKind {
  RuntimeInitFailed,
  DoctorDataDirRefused,
  DoctorDatabaseFailed,
  DoctorDatabaseDamaged,
  DoctorRegistryHydrateFailed,
  PrepareManagedResourcesFailed,
  McpEnvMissing,
  McpEnvInvalidPort,
  McpStdinTty,
  McpStdinReadFailed,
  McpStdinFrameInvalid,
  McpStdinJsonInvalid,
  McpFrameTooLarge,
  McpJsonSerializeFailed,
  McpTcpConnectFailed,
  McpTcpWriteFailed,
  McpTcpReadFailed,
  McpStdoutWriteFailed,
  McpStdioServeFailed,
  McpSessionEndedWithError,
  McpTaskJoinPanic,
  McpHttpConnectOrTimeout,
  McpHttpResponseReadFailed,
  McpHttpStatusError,
  McpToolRemoteError,
  McpToolResponseUnexpected,
};

std::string_view code_of(CliErrorKind kind);
ExitClass exit_class_of(CliErrorKind kind);

class CliBoundaryError {
 public:
  CliBoundaryError(std::string_view subcommand, CliErrorKind kind, std::string_view message)
      : subcommand_(subcommand), kind_(kind), message_(message) {}

  CliBoundaryError&& with_field(std::string_view key, std::string value) && {
    fields_.emplace_back(std::string(key), std::move(value));
    return std::move(*this);
  }

  CliErrorKind kind() const { return kind_; }
  std::string_view subcommand() const { return subcommand_; }
  int exit_status() const { return static_cast<int>(exit_class_of(kind_)); }
  std::string stderr_line() const;

 private:
  std::string_view subcommand_;
  CliErrorKind kind_;
  std::string_view message_;
  ReportFields fields_;
};

// A port from an environment variable: optional "+", then digits, at most
// 65535; anything else fails with MCP_ENV_INVALID_PORT naming the variable.
std::expected<std::uint16_t, CliBoundaryError> parse_required_port(std::string_view subcommand,
                                                                   std::string_view env_name,
                                                                   std::string_view value);

}  // namespace pellixcore::commands
