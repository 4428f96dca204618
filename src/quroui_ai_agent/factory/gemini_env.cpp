#include "quroui_ai_agent/factory/gemini_env.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/private_files.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;

fs::path normal_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path normal = absolute.lexically_normal();
  // "a/b/" and "a/b" name the same folder.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

fs::path gemini_workspace_settings_path(const fs::path& workspace) {
  return workspace / ".gemini" / "settings.json";
}

std::string gemini_workspace_settings_text() {
  return "{\n  \"general\": {\n    \"sessionRetention\": {\n      \"enabled\": false\n    }\n  "
         "}\n}\n";
}

std::error_code write_gemini_workspace_settings(const fs::path& workspace) {
  const fs::path target = gemini_workspace_settings_path(workspace);
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return {};
  if (auto error = base::create_private_directories(target.parent_path())) return error;
  static std::atomic<unsigned> counter{0};
  fs::path staged = target;
  staged += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  if (auto error = base::write_private_file(staged, gemini_workspace_settings_text())) return error;
  // A hard link takes the name only while it is free: a file someone put
  // there meanwhile stays as it is.
  fs::create_hard_link(staged, target, ec);
  std::error_code ignored;
  fs::remove(staged, ignored);
  if (ec == std::errc::file_exists) return {};
  return ec;
}

std::vector<std::pair<std::string, std::string>> gemini_server_folder_env() {
  // Read by Gemini CLI before any trusted-folders file.
  return {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}};
}

bool path_is_within(const fs::path& path, const fs::path& dir) {
  if (path.empty() || dir.empty()) return false;
  const fs::path inner = normal_absolute(path);
  const fs::path outer = normal_absolute(dir);
  auto [outer_end, inner_end] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end();
}

}  // namespace quroui::ai_agent
