// Small helpers of the adapter tests: running one task, and reading a file
// back with its inode (a rewrite through a temporary sibling changes it).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/task.h"
#include "base/testing.h"

namespace quroui::mcp::testing {

template <class T>
T run_adapter_task(base::Task<T> task) {
  return base::testing::run_task(std::move(task));
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline ino_t file_inode(const std::filesystem::path& path) {
  struct ::stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace quroui::mcp::testing
