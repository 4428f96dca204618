// An input/output failure of the runtime code: the operating system's error
// code (its kind) and the text shown to users and logs. For a plain system
// error the text is the system's own ("No such file or directory (os error
// 2)"); a few failures carry a text of their own with a fitting code.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "quroui_common/os_error.h"

namespace quroui::runtime {

struct IoError {
  std::error_code code;
  std::string message;

  // The system's own error, described by its own text.
  static IoError system(std::error_code code) { return IoError{code, common::os_error_text(code)}; }
  static IoError from_errno(int errno_value) {
    return system(std::error_code(errno_value, std::system_category()));
  }
  // A failure described by a text of ours, `code` telling its kind.
  static IoError custom(std::errc code, std::string message) {
    return IoError{std::make_error_code(code), std::move(message)};
  }
};

}  // namespace quroui::runtime
