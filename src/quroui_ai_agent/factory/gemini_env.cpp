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

bool names_gemini_cli(std::string_view word) {
  if (word.empty()) return false;
  constexpr std::string_view kPackage = "@google/gemini-cli";
  // The package, alone or with a version: "@google/gemini-cli@0.72.0".
  if (word == kPackage || (word.starts_with(kPackage) && word[kPackage.size()] == '@')) return true;
  if (word.find("/@google/gemini-cli/") != std::string_view::npos) return true;
  const std::string name = fs::path(word).filename().string();
  return name == "gemini" || name == "gemini.js" || name == "gemini.mjs" || name == "gemini.cjs";
}

}  // namespace

// A program that runs the script or package its first argument names.
bool is_launcher(std::string_view program) {
  const std::string name = fs::path(program).filename().string();
  return name == "node" || name == "nodejs" || name == "npx" || name == "bun" || name == "bunx" ||
         name == "deno" || name == "pnpx";
}

bool runs_gemini_cli(std::string_view program, const std::vector<std::string>& args) {
  if (names_gemini_cli(program)) return true;
  if (!is_launcher(program)) return false;
  for (const auto& arg : args) {
    if (arg.starts_with("-")) continue;
    return names_gemini_cli(arg);
  }
  return false;
}

bool is_gemini_cli(std::string_view backend, std::string_view program,
                   const std::vector<std::string>& args,
                   std::optional<std::string_view> agent_info_name) {
  if (backend == "gemini") return true;
  if (agent_info_name && *agent_info_name == kGeminiCliAgentName) return true;
  return runs_gemini_cli(program, args);
}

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

std::optional<fs::path> gemini_env_file(const fs::path& workspace, const fs::path& home) {
  const auto present = [](const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
  };
  for (fs::path folder = workspace.lexically_normal();; folder = folder.parent_path()) {
    if (present(folder / ".gemini" / ".env")) return folder / ".gemini" / ".env";
    if (present(folder / ".env")) return folder / ".env";
    if (folder == folder.root_path() || folder.parent_path() == folder) break;
  }
  if (home.empty()) return std::nullopt;
  if (present(home / ".gemini" / ".env")) return home / ".gemini" / ".env";
  if (present(home / ".env")) return home / ".env";
  return std::nullopt;
}

}  // namespace quroui::ai_agent
