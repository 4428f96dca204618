// Failures of the server start-up and lifecycle steps.
#pragma once

#include <filesystem>

#include <optional>
#include <string>
#include <string_view>

#include "quroui_app/process_report.h"

namespace pellixcore::bootstrap {

enum class BootstrapErrorKind {
  ConfigInvalid,
  RuntimeInitFailed,
  LoggingInitFailed,
  BindFailed,
  DataInitFailed,
  ServiceInitFailed,
  ServerFailed,
  ShutdownFailed,
};

std::string_view code_of(BootstrapErrorKind kind);
ExitClass exit_class_of(BootstrapErrorKind kind);

// Whether a start-up failure comes from a full disk: its texts name one
// (ENOSPC, SQLite's "database or disk is full"), or the file system that
// holds `data_dir` (or its nearest existing parent) has no free block left.
bool failed_on_full_disk(std::string_view failure_text, const std::filesystem::path& data_dir);

class BootstrapError {
 public:
  BootstrapError(BootstrapErrorKind kind, std::string_view stage, std::string_view message)
      : kind_(kind), stage_(stage), message_(message) {}

  BootstrapError&& with_field(std::string_view key, std::string value) && {
    fields_.emplace_back(std::string(key), std::move(value));
    return std::move(*this);
  }
  // The underlying error's display text (with its causes), kept for the log;
  // a later source replaces an earlier one.
  BootstrapError&& with_source(std::string source) && {
    source_ = std::move(source);
    return std::move(*this);
  }

  BootstrapErrorKind kind() const { return kind_; }
  std::string_view stage() const { return stage_; }
  std::string_view message() const { return message_; }
  const ReportFields& fields() const { return fields_; }
  const std::optional<std::string>& source() const { return source_; }
  int exit_status() const { return static_cast<int>(exit_class_of(kind_)); }

  // Logs "bootstrap boundary failure" with code, stage and the source at
  // error level; nothing for a logging failure (logging may not exist) or
  // without a source.
  void log_source() const;
  std::string stderr_line() const;

 private:
  BootstrapErrorKind kind_;
  std::string_view stage_;
  std::string_view message_;
  ReportFields fields_;
  std::optional<std::string> source_;
};

}  // namespace pellixcore::bootstrap
