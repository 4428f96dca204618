#include "quroui_app/bootstrap/error.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include "base/logging.h"

namespace pellixcore::bootstrap {

std::string_view code_of(BootstrapErrorKind kind) {
  switch (kind) {
    case BootstrapErrorKind::ConfigInvalid:
      return "BOOTSTRAP_CONFIG_INVALID";
    case BootstrapErrorKind::RuntimeInitFailed:
      return "BOOTSTRAP_RUNTIME_INIT_FAILED";
    case BootstrapErrorKind::LoggingInitFailed:
      return "BOOTSTRAP_LOGGING_INIT_FAILED";
    case BootstrapErrorKind::BindFailed:
      return "BOOTSTRAP_BIND_FAILED";
    case BootstrapErrorKind::DataInitFailed:
      return "BOOTSTRAP_DATA_INIT_FAILED";
    case BootstrapErrorKind::ServiceInitFailed:
      return "BOOTSTRAP_SERVICE_INIT_FAILED";
    case BootstrapErrorKind::ServerFailed:
      return "BOOTSTRAP_SERVER_FAILED";
    case BootstrapErrorKind::ShutdownFailed:
      return "BOOTSTRAP_SHUTDOWN_FAILED";
  }
  return "BOOTSTRAP_SERVER_FAILED";
}

ExitClass exit_class_of(BootstrapErrorKind kind) {
  switch (kind) {
    case BootstrapErrorKind::ConfigInvalid:
      return ExitClass::InvalidInput;
    case BootstrapErrorKind::BindFailed:
      return ExitClass::Unavailable;
    default:
      return ExitClass::Failure;
  }
}

bool failed_on_full_disk(std::string_view failure_text, const std::filesystem::path& data_dir) {
  for (std::string_view words : {std::string_view("No space left on device"),
                                 std::string_view("database or disk is full")}) {
    if (failure_text.find(words) != std::string_view::npos) return true;
  }
  std::filesystem::path at = data_dir;
  std::error_code ec;
  while (!at.empty() && !std::filesystem::exists(at, ec) && at.has_parent_path() &&
         at.parent_path() != at) {
    at = at.parent_path();
  }
  struct statvfs fs {};
  if (at.empty() || ::statvfs(at.c_str(), &fs) != 0) return false;
  // Blocks kept for root do not count for anyone else.
  return fs.f_bfree == 0 || (::geteuid() != 0 && fs.f_bavail == 0);
}

void BootstrapError::log_source() const {
  if (kind_ == BootstrapErrorKind::LoggingInitFailed || !source_) return;
  // The standard error line keeps each value to one unspaced word; here the
  // values stand as they were given, for the person reading the log.
  std::vector<base::log::Field> fields{
      {"code", code_of(kind_)}, {"stage", stage_}, {"error", *source_}};
  for (const auto& [key, value] : fields_) fields.emplace_back(key, value);
  base::log::emit(base::log::Level::Error, "pellixcore::bootstrap::error",
                  "bootstrap boundary failure", fields);
}

std::string BootstrapError::stderr_line() const {
  ProcessReport report{
      code_of(kind_), {{"stage", std::string(stage_)}}, message_, exit_class_of(kind_)};
  report.fields.insert(report.fields.end(), fields_.begin(), fields_.end());
  return report.stderr_line();
}

}  // namespace pellixcore::bootstrap
