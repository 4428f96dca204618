// The one text form of an operating-system error across the system, as users
// and logs see it: "No such file or directory (os error 2)".
#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace quroui::common {

// The error's message followed by " (os error N)" with its number.
inline std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// The same for an errno value.
inline std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace quroui::common
