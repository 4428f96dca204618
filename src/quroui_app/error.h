// What a command finally returns when it fails.
#pragma once

#include <string>
#include <variant>

#include "quroui_app/bootstrap/error.h"
#include "quroui_app/commands/error.h"

namespace pellixcore {

struct InternalError {
  std::string message;
};

using MainError =
    std::variant<bootstrap::BootstrapError, commands::CliBoundaryError, InternalError>;

// Writes the failure to standard error (logging the bootstrap source first)
// and returns the exit status.
int report(const MainError& error);

}  // namespace pellixcore
