#include "quroui_app/bootstrap/error.h"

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

void BootstrapError::log_source() const {
  if (kind_ == BootstrapErrorKind::LoggingInitFailed || !source_) return;
  base::log::error("pellixcore::bootstrap::error", "bootstrap boundary failure",
                   {{"code", code_of(kind_)}, {"stage", stage_}, {"error", *source_}});
}

std::string BootstrapError::stderr_line() const {
  ProcessReport report{
      code_of(kind_), {{"stage", std::string(stage_)}}, message_, exit_class_of(kind_)};
  report.fields.insert(report.fields.end(), fields_.begin(), fields_.end());
  return report.stderr_line();
}

}  // namespace pellixcore::bootstrap
