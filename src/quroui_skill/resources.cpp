#include "quroui_skill/resources.h"

#include <unistd.h>

#include <cerrno>

#include "base/logging.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "quroui_runtime/file_io.h"
#include "quroui_skill/skill_files.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using extension::ExtensionError;
using extension::validate_filename;

std::expected<void, ExtensionError> check_assistant_names(
    std::string_view id, const std::optional<std::string>& locale) {
  if (auto valid = validate_filename(id); !valid) return valid;
  if (locale) return validate_filename(*locale);
  return {};
}

std::string resource_file_name(std::string_view id, const std::optional<std::string>& locale) {
  return locale ? std::string(id) + "." + *locale + ".md" : std::string(id) + ".md";
}

}  // namespace

base::Task<std::expected<std::string, ExtensionError>> read_assistant_resource(
    fs::path dir, std::string assistant_id, std::optional<std::string> locale) {
  if (auto valid = check_assistant_names(assistant_id, locale); !valid) {
    co_return std::unexpected(valid.error());
  }
  auto job = [dir, assistant_id, locale]() -> std::expected<std::string, ExtensionError> {
    if (locale) {
      auto localized = runtime::read_text_file(dir / resource_file_name(assistant_id, locale));
      if (localized && base::is_valid_utf8(*localized)) return std::move(*localized);
    }
    return read_file_or_empty_now(dir / resource_file_name(assistant_id, std::nullopt));
  };
  auto reading = run_skill_job(std::move(job));
  co_return co_await std::move(reading);
}

base::Task<std::expected<bool, ExtensionError>> write_assistant_resource(
    fs::path dir, std::string assistant_id, std::optional<std::string> locale,
    std::string content) {
  if (auto valid = check_assistant_names(assistant_id, locale); !valid) {
    co_return std::unexpected(valid.error());
  }
  const fs::path file = dir / resource_file_name(assistant_id, locale);
  auto job = [dir, file, content = std::move(content)]() -> std::expected<bool, ExtensionError> {
    if (std::error_code ec = base::create_private_directories(dir)) {
      return std::unexpected(ExtensionError::io(ec));
    }
    if (auto written = runtime::replace_private_file_atomically(file, content); !written) {
      return std::unexpected(ExtensionError::io(written.error().code));
    }
    return true;
  };
  auto writing = run_skill_job(std::move(job));
  auto written = co_await std::move(writing);
  if (written) {
    base::log::debug(kSkillServiceLogTarget, "assistant resource written",
                     {{"path", skill_path_text(file)}});
  }
  co_return written;
}

base::Task<std::expected<bool, ExtensionError>> delete_assistant_resource(
    fs::path dir, std::string assistant_id) {
  if (auto valid = validate_filename(assistant_id); !valid)
    co_return std::unexpected(valid.error());
  auto job = [dir, assistant_id]() -> std::expected<bool, ExtensionError> {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return false;
      return std::unexpected(ExtensionError::io(ec));
    }
    const std::string exact = assistant_id + ".md";
    const std::string prefix = assistant_id + ".";
    bool deleted = false;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = base::utf8_lossy(it->path().filename().native());
      const bool matches = name == exact || (name.starts_with(prefix) && name.ends_with(".md") &&
                                             name.size() >= prefix.size() + 3);
      if (!matches) continue;
      // Removed as a file: a directory of a matching name stops the walk.
      if (::unlink(it->path().c_str()) != 0) {
        return std::unexpected(ExtensionError::io(std::error_code(errno, std::system_category())));
      }
      base::log::debug(kSkillServiceLogTarget, "deleted assistant resource", {{"file", name}});
      deleted = true;
    }
    return deleted;
  };
  auto deleting = run_skill_job(std::move(job));
  co_return co_await std::move(deleting);
}

base::Task<std::expected<std::string, ExtensionError>> read_builtin_rule(
    extension::SkillPaths paths, std::string file_name) {
  if (auto valid = validate_filename(file_name); !valid) co_return std::unexpected(valid.error());
  auto reading = read_file_or_empty(paths.builtin_rules_dir / file_name);
  co_return co_await std::move(reading);
}

std::expected<void, ExtensionError> validate_builtin_skill_path(std::string_view path) {
  auto refuse = [&] { return std::unexpected(ExtensionError::path_traversal(std::string(path))); };
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find("..") != std::string_view::npos || path.starts_with('/')) {
    return refuse();
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty()) return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fs::path(path).is_absolute()) return refuse();
  return {};
}

base::Task<std::expected<std::string, ExtensionError>> read_builtin_skill(
    extension::SkillPaths paths, std::string relative_path) {
  if (auto valid = validate_builtin_skill_path(relative_path); !valid) {
    co_return std::unexpected(valid.error());
  }
  auto reading = read_file_or_empty(paths.builtin_skills_dir / relative_path);
  co_return co_await std::move(reading);
}

}  // namespace quroui::skill
