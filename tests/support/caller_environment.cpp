// Linked into every test binary: the server's own QUROUI_* variables that
// the caller's shell exports (download sources, API bases, folders) are
// removed before any test runs, so no result depends on them. A test that
// needs one sets it itself (ScopedEnv, or a child's environment).
//
// QUROUI_DB_TEST_CHILD_PATH is the one the suite passes to a copy of its own
// test binary, and is kept.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

int clear_caller_quroui_variables() {
  constexpr std::string_view kPrefix = "QUROUI_";
  constexpr std::string_view kKept = "QUROUI_DB_TEST_CHILD_PATH";
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (name.starts_with(kPrefix) && name != kKept) names.emplace_back(name);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  return static_cast<int>(names.size());
}

[[maybe_unused]] const int caller_quroui_variables_cleared = clear_caller_quroui_variables();

}  // namespace
