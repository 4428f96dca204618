#include "quroui_skill/skill_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/blocking.h"
#include "base/utf8.h"
#include "quroui_runtime/file_io.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string skill_path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::expected<SkillInfo, ExtensionError> read_skill_info_now(const fs::path& path) {
  std::error_code ec;
  const fs::path file = fs::is_directory(path, ec) ? path / "SKILL.md" : path;
  auto bytes = extension::read_skill_file_bytes(file);
  if (!bytes || !base::is_valid_utf8(*bytes)) {
    return std::unexpected(ExtensionError::skill_not_found(skill_path_text(path)));
  }
  auto fields = extension::parse_frontmatter_fields(*bytes);
  if (!fields) {
    return std::unexpected(
        ExtensionError::invalid_skill_path("No valid frontmatter in " + skill_path_text(file)));
  }
  std::string name = std::move(fields->name);
  if (name.empty()) name = skill_path_text(path.filename());
  return SkillInfo{std::move(name), std::move(fields->description)};
}

base::Task<std::expected<SkillInfo, ExtensionError>> read_skill_info(fs::path path) {
  auto job = [path = std::move(path)] { return read_skill_info_now(path); };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

std::expected<std::string, ExtensionError> read_file_or_empty_now(const fs::path& path) {
  auto bytes = extension::read_skill_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(ExtensionError::io(bytes.error()));
  }
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(ExtensionError::io_text("stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

base::Task<std::expected<std::string, ExtensionError>> read_file_or_empty(fs::path path) {
  auto job = [path = std::move(path)] { return read_file_or_empty_now(path); };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

std::chrono::system_clock::time_point skill_modified_time(const fs::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool builtin_skill_exists(const SkillPaths& paths, std::string_view name) {
  std::error_code ec;
  if (fs::is_directory(paths.builtin_skills_dir / name, ec)) return true;
  return fs::is_directory(paths.builtin_skills_dir / "auto-inject" / name, ec);
}

SkillPathTexts get_skill_paths(const SkillPaths& paths) {
  return SkillPathTexts{skill_path_text(paths.user_skills_dir),
                        skill_path_text(paths.builtin_skills_dir)};
}

}  // namespace quroui::skill
