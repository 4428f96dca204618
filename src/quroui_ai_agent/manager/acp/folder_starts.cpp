#include "quroui_ai_agent/manager/acp/folder_starts.h"

#include <system_error>

namespace quroui::ai_agent {

std::uint64_t FolderStartCounter::record_start(const std::string& folder) {
  std::lock_guard lock(mutex_);
  return ++counts_[folder];
}

std::uint64_t FolderStartCounter::starts(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(folder);
  return found == counts_.end() ? 0 : found->second;
}

std::string folder_key(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code error;
  auto resolved = std::filesystem::canonical(folder, error);
  if (error) {
    error.clear();
    resolved = std::filesystem::absolute(folder, error).lexically_normal();
    if (error) resolved = folder.lexically_normal();
  }
  std::string key = resolved.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace quroui::ai_agent
