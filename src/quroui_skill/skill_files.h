// The small file operations the skill subsystem shares on top of the skill
// store (quroui_extension/skill_store.h): reading one skill's front matter,
// reading a text file that may be missing, a skill directory's own time,
// and whether a name is a built-in skill.
//
// Log target: "quroui_extension::skill_service".
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/blocking.h"
#include "base/task.h"
#include "quroui_extension/error.h"
#include "quroui_extension/skill_store.h"

namespace quroui::skill {

using extension::ExtensionError;
using extension::SkillPaths;

inline constexpr std::string_view kSkillServiceLogTarget = "quroui_extension::skill_service";

// Runs `job` (answering std::expected<..., ExtensionError>) on the blocking
// pool; a job that throws is the I/O error "background task failed".
template <class F, class R = std::invoke_result_t<F&>>
base::Task<R> run_skill_job(F job) {
  try {
    auto running = base::run_blocking_for(std::move(job));
    co_return co_await std::move(running);
  } catch (const std::exception&) {
    co_return std::unexpected(ExtensionError::background_task_failed());
  }
}

// A path as records carry it: invalid UTF-8 replaced by U+FFFD.
std::string skill_path_text(const std::filesystem::path& path);

struct SkillInfo {
  std::string name;
  std::string description;
};

// The front matter of `path`'s SKILL.md (`path` is a skill directory, links
// followed) or of `path` itself. An unreadable file is "Skill not found:
// <path>"; no usable front matter "Invalid skill path: No valid frontmatter
// in <file>". An empty name becomes the final component of `path`.
base::Task<std::expected<SkillInfo, ExtensionError>> read_skill_info(std::filesystem::path path);
// The same, run in place (blocking).
std::expected<SkillInfo, ExtensionError> read_skill_info_now(const std::filesystem::path& path);

// The whole file as UTF-8 text; a missing file is the empty text; any other
// failure (text that is not UTF-8 included) is the I/O error.
base::Task<std::expected<std::string, ExtensionError>> read_file_or_empty(
    std::filesystem::path path);
std::expected<std::string, ExtensionError> read_file_or_empty_now(
    const std::filesystem::path& path);

// The modification time of `path` itself (a final link is not followed);
// the Unix epoch when it cannot be read.
std::chrono::system_clock::time_point skill_modified_time(const std::filesystem::path& path);

// Whether builtin/<name> or builtin/auto-inject/<name> is a directory
// (links followed). The name is not checked here.
bool builtin_skill_exists(const SkillPaths& paths, std::string_view name);

struct SkillPathTexts {
  std::string user_skills_dir;
  std::string builtin_skills_dir;
};
SkillPathTexts get_skill_paths(const SkillPaths& paths);

}  // namespace quroui::skill
