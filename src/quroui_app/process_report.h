// The one-line failure report that a failed start or helper command writes
// on standard error, and the exit status it carries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellixcore {

// The class of a failure; its value is the process exit status.
enum class ExitClass { Failure = 1, InvalidInput = 2, Unavailable = 3 };

using ReportFields = std::vector<std::pair<std::string, std::string>>;

struct ProcessReport {
  std::string_view code;
  ReportFields fields;
  std::string_view message;
  ExitClass exit_class = ExitClass::Failure;

  // "<code> key=value …: <message>", without a line end. In values every
  // space or control character, colon and non-ASCII character becomes "_"
  // (one per character).
  std::string stderr_line() const;
};

// `value` with the report's replacements applied.
std::string sanitize_report_value(std::string_view value);

}  // namespace pellixcore
