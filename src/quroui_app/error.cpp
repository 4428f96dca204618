#include "quroui_app/error.h"

#include <cstdio>

#include "base/logging.h"

namespace pellixcore {

int report(const MainError& error) {
  std::string line;
  int status = 1;
  if (const auto* b = std::get_if<bootstrap::BootstrapError>(&error)) {
    b->log_source();
    line = b->stderr_line();
    status = b->exit_status();
  } else if (const auto* c = std::get_if<commands::CliBoundaryError>(&error)) {
    line = c->stderr_line();
    status = c->exit_status();
  } else {
    line = "CLI_INTERNAL_ERROR: " + std::get<InternalError>(error).message;
  }
  line += '\n';
  // Whatever was logged before the failure reaches stdout before the report.
  base::log::flush_console();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return status;
}

}  // namespace pellixcore
