// What the Bedrock tests share: Debian's python3 with botocore, the
// reference scripts beside this file, and running them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quroui::testkit::bedrock {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Empty when /usr/bin/python3 with botocore can run; else why not (the
// reason a test skips with).
inline std::string botocore_missing() {
  if (!std::filesystem::exists(kSystemPython)) return "/usr/bin/python3 is not installed";
  auto probe = run_process({kSystemPython, "-c", "import botocore.auth, botocore.eventstream"},
                           std::chrono::seconds(30));
  if (probe.status != 0) return "python3-botocore is not installed: " + probe.err;
  return {};
}

// A script of tests/providers.
inline std::string bedrock_script(const std::string& name) {
  return std::string(QUROUI_SOURCE_DIR) + "/tests/providers/" + name;
}

}  // namespace quroui::testkit::bedrock
