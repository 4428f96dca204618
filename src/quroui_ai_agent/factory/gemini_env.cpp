#include "quroui_ai_agent/factory/gemini_env.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "base/private_files.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;

// Read by Gemini CLI for the lowest-priority settings layer.
constexpr const char* kDefaultsPathVariable = "GEMINI_CLI_SYSTEM_DEFAULTS_PATH";
// Read by Gemini CLI before any trusted-folders file.
constexpr const char* kTrustWorkspaceVariable = "GEMINI_CLI_TRUST_WORKSPACE";

fs::path normal_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path normal = absolute.lexically_normal();
  // "a/b/" and "a/b" name the same folder.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool holds_exactly(const fs::path& path, std::string_view content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return existing == content;
}

}  // namespace

fs::path gemini_settings_defaults_path(const fs::path& data_dir) {
  return data_dir / "gemini-cli" / "system-defaults.json";
}

std::string gemini_settings_defaults_text() {
  return "{\n  \"general\": {\n    \"sessionRetention\": {\n      \"enabled\": false\n    }\n  "
         "}\n}\n";
}

std::error_code write_gemini_settings_defaults(const fs::path& data_dir) {
  const fs::path target = gemini_settings_defaults_path(data_dir);
  const std::string content = gemini_settings_defaults_text();
  if (holds_exactly(target, content)) return {};
  if (auto error = base::create_private_directories(target.parent_path())) return error;
  static std::atomic<unsigned> counter{0};
  fs::path staged = target;
  staged += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  if (auto error = base::write_private_file(staged, content)) return error;
  std::error_code ec;
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
  }
  return ec;
}

std::vector<std::pair<std::string, std::string>> gemini_process_env(const fs::path& data_dir,
                                                                    const fs::path& workspace) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back(kDefaultsPathVariable, gemini_settings_defaults_path(data_dir).string());
  if (!data_dir.empty() && !workspace.empty() && path_is_within(workspace, data_dir)) {
    env.emplace_back(kTrustWorkspaceVariable, "true");
  }
  return env;
}

bool path_is_within(const fs::path& path, const fs::path& dir) {
  const fs::path inner = normal_absolute(path);
  const fs::path outer = normal_absolute(dir);
  auto [outer_end, inner_end] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end();
}

}  // namespace quroui::ai_agent
