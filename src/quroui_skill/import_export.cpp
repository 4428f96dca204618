#include "quroui_skill/import_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/logging.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "quroui_runtime/file_io.h"
#include "quroui_skill/skill_files.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using extension::ExtensionError;
using VoidResult = std::expected<void, ExtensionError>;

std::error_code import_errno() { return std::error_code(errno, std::system_category()); }

ExtensionError zip_invalid(std::string_view detail) {
  return ExtensionError::invalid_skill_path("Invalid zip archive: " + std::string(detail));
}

// What stands at `path`, following links, is replaced: a link or a file is
// unlinked, a directory removed with its content. Nothing (or a dangling
// link) is left alone. Blocking.
VoidResult clear_link_place(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return {};
  const auto own = fs::symlink_status(path, ec);
  if (fs::is_symlink(own) || !fs::is_directory(own)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(ExtensionError::io(import_errno()));
    return {};
  }
  if (auto removed = runtime::remove_tree(path); !removed) {
    return std::unexpected(ExtensionError::io(removed.error().code));
  }
  return {};
}

VoidResult make_symlink_now(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return std::unexpected(ExtensionError::io(import_errno()));
  }
  return {};
}

// For a folder of the user's own (an export target): the umask decides.
VoidResult create_dir_all_now(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  return {};
}

// For the data directory's skill folders: 0700 each.
VoidResult create_private_dir_all_now(const fs::path& dir) {
  if (std::error_code ec = base::create_private_directories(dir)) {
    return std::unexpected(ExtensionError::io(ec));
  }
  return {};
}

// The info of `source` with an accepted name.
base::Task<std::expected<SkillInfo, ExtensionError>> named_import_source(fs::path source) {
  auto reading = read_skill_info(std::move(source));
  auto info = co_await std::move(reading);
  if (!info) co_return std::unexpected(info.error());
  if (auto valid = extension::validate_filename(info->name); !valid) {
    co_return std::unexpected(valid.error());
  }
  co_return std::move(*info);
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool has_zip_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() != 4) return false;
  std::string lower;
  for (char c : ext.substr(1)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "zip";
}

// The entry name as a relative path of plain components, or none.
std::optional<fs::path> sanitized_entry_path(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/') {
    return std::nullopt;
  }
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Copies the current entry's data into `fd`, counting into `total`.
VoidResult copy_zip_entry_data(struct archive* a, int fd, std::uint64_t& total) {
  char buf[8192];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return {};
    if (n == ARCHIVE_RETRY) continue;
    if (n < 0) return std::unexpected(zip_invalid(archive_text(a)));
    total += static_cast<std::uint64_t>(n);
    if (total > kZipMaxUncompressedBytes) return std::unexpected(zip_invalid("archive too large"));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(ExtensionError::io(import_errno()));
      if (w == 0)
        return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::io_error)));
      done += static_cast<std::size_t>(w);
    }
  }
}

std::string zip_staging_name() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "skills-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace

std::expected<void, ExtensionError> extract_zip_archive(const fs::path& archive_path,
                                                        const fs::path& destination) {
  {
    int probe = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return std::unexpected(ExtensionError::io(import_errno()));
    ::close(probe);
  }
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(zip_invalid(archive_text(a.get())));
  }
  std::size_t entries = 0;
  std::uint64_t declared = 0;
  std::uint64_t total = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(zip_invalid(archive_text(a.get())));
    if (++entries > kZipMaxEntries) return std::unexpected(zip_invalid("archive too large"));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (archive_entry_is_encrypted(entry)) {
      return std::unexpected(zip_invalid("encrypted entries are not supported: " + name));
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      return std::unexpected(ExtensionError::path_traversal(name));
    }
    auto relative = sanitized_entry_path(name);
    if (!relative) return std::unexpected(ExtensionError::path_traversal(name));
    const fs::path out = destination / *relative;
    if (name.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR) {
      if (auto made = create_private_dir_all_now(out); !made) return made;
      continue;
    }
    if (archive_entry_size_is_set(entry)) {
      declared += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (declared > kZipMaxUncompressedBytes) {
        return std::unexpected(zip_invalid("archive too large"));
      }
    }
    if (auto made = create_private_dir_all_now(out.parent_path()); !made) return made;
    // The mode of the entry is the import's (make_tree_private) to decide.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(ExtensionError::io(import_errno()));
    auto copied = copy_zip_entry_data(a.get(), fd, total);
    ::close(fd);
    if (!copied) return copied;
  }
}

std::expected<fs::path, ExtensionError> normalize_import_source_path(const fs::path& source) {
  std::error_code ec;
  if (fs::is_regular_file(source, ec) && source.filename() == "SKILL.md") {
    fs::path parent = source.parent_path();
    if (parent.empty()) {
      return std::unexpected(ExtensionError::invalid_skill_path(skill_path_text(source)));
    }
    return parent;
  }
  return source;
}

std::expected<std::vector<fs::path>, ExtensionError> collect_skill_dirs_recursive(
    const fs::path& root) {
  std::vector<fs::path> found;
  std::vector<fs::path> pending{root};
  // Directories reached through links are searched once each, so that a
  // link cycle in an archive's tree or a user's folder ends.
  std::vector<fs::path> seen;
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    if (fs::exists(dir / "SKILL.md", ec)) {
      found.push_back(dir);
      continue;
    }
    const fs::path canonical = fs::weakly_canonical(dir, ec);
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
    seen.push_back(canonical);
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(ExtensionError::io(ec));
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code is_dir_ec;
      if (fs::is_directory(it->path(), is_dir_ec)) pending.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

base::Task<SkillImportResult> import_skill(extension::SkillPaths paths, fs::path source) {
  auto naming = named_import_source(source);
  auto info = co_await std::move(naming);
  if (!info) co_return std::unexpected(info.error());
  const fs::path target = paths.user_skills_dir / info->name;
  auto prepare_job = [user = paths.user_skills_dir, target]() -> VoidResult {
    if (auto made = create_private_dir_all_now(user); !made) return made;
    // A link left by a link import is replaced, never written through.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
      if (::unlink(target.c_str()) != 0) return std::unexpected(ExtensionError::io(import_errno()));
    }
    return {};
  };
  auto preparing = run_skill_job(std::move(prepare_job));
  if (auto prepared = co_await std::move(preparing); !prepared) {
    co_return std::unexpected(prepared.error());
  }
  auto copying = extension::copy_dir_recursive(source, target);
  if (auto copied = co_await std::move(copying); !copied) co_return std::unexpected(copied.error());
  // The copy has the modes of its source (a checkout readable by all, say);
  // in the data directory it is the user's alone.
  auto closing = run_skill_job([target]() -> VoidResult {
    if (std::error_code ec = base::make_tree_private(target)) {
      return std::unexpected(ExtensionError::io(ec));
    }
    return {};
  });
  if (auto closed = co_await std::move(closing); !closed) co_return std::unexpected(closed.error());
  base::log::debug(kSkillServiceLogTarget, "skill imported (copy)",
                   {{"skill", info->name}, {"target", skill_path_text(target)}});
  co_return info->name;
}

base::Task<SkillImportResult> import_skill_with_symlink(extension::SkillPaths paths,
                                                        fs::path source) {
  auto naming = named_import_source(source);
  auto info = co_await std::move(naming);
  if (!info) co_return std::unexpected(info.error());
  const fs::path link = paths.user_skills_dir / info->name;
  auto link_job = [user = paths.user_skills_dir, link, source]() -> VoidResult {
    if (auto made = create_private_dir_all_now(user); !made) return made;
    if (auto cleared = clear_link_place(link); !cleared) return cleared;
    return make_symlink_now(source, link);
  };
  auto linking = run_skill_job(std::move(link_job));
  if (auto linked = co_await std::move(linking); !linked) co_return std::unexpected(linked.error());
  base::log::debug(kSkillServiceLogTarget, "skill imported (symlink)",
                   {{"skill", info->name}, {"link", skill_path_text(link)}});
  co_return info->name;
}

base::Task<SkillNamesResult> import_skills_with_symlink(extension::SkillPaths paths,
                                                        fs::path source) {
  if (has_zip_extension(source)) {
    auto importing = import_skills_from_zip(std::move(paths), std::move(source));
    co_return co_await std::move(importing);
  }
  auto normalized = normalize_import_source_path(source);
  if (!normalized) co_return std::unexpected(normalized.error());
  std::error_code ec;
  const bool is_dir = fs::is_directory(*normalized, ec);
  if (is_dir && fs::exists(*normalized / "SKILL.md", ec)) {
    auto importing = import_skill_with_symlink(paths, *normalized);
    auto name = co_await std::move(importing);
    if (!name) co_return std::unexpected(name.error());
    co_return std::vector<std::string>{std::move(*name)};
  }
  if (is_dir) {
    auto scanning = extension::scan_skill_dirs(*normalized);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(scanned.error());
    if (scanned->empty()) {
      co_return std::unexpected(ExtensionError::invalid_skill_path(
          "No skill directories found in " + skill_path_text(*normalized)));
    }
    std::vector<std::string> names;
    for (const auto& skill : *scanned) {
      auto importing = import_skill_with_symlink(paths, fs::path(skill.path));
      auto name = co_await std::move(importing);
      if (!name) co_return std::unexpected(name.error());
      names.push_back(std::move(*name));
    }
    co_return sorted_unique(std::move(names));
  }
  co_return std::unexpected(ExtensionError::invalid_skill_path(
      "Expected a skill directory, parent directory, SKILL.md, or zip archive: " +
      skill_path_text(*normalized)));
}

base::Task<SkillNamesResult> import_skills_from_zip(extension::SkillPaths paths, fs::path archive) {
  const fs::path staging_root = paths.user_skills_dir / ".import-tmp";
  const fs::path staging = staging_root / zip_staging_name();
  auto stage_job = [staging_root, staging]() -> VoidResult {
    if (auto made = create_private_dir_all_now(staging_root); !made) return made;
    if (::mkdir(staging.c_str(), 0700) != 0)
      return std::unexpected(ExtensionError::io(import_errno()));
    return {};
  };
  auto staging_task = run_skill_job(std::move(stage_job));
  if (auto staged = co_await std::move(staging_task); !staged) {
    co_return std::unexpected(staged.error());
  }

  SkillNamesResult result = std::vector<std::string>{};
  auto extract_job = [archive, staging]() -> std::expected<std::vector<fs::path>, ExtensionError> {
    if (auto extracted = extract_zip_archive(archive, staging); !extracted) {
      return std::unexpected(extracted.error());
    }
    return collect_skill_dirs_recursive(staging);
  };
  auto extracting = run_skill_job(std::move(extract_job));
  auto dirs = co_await std::move(extracting);
  if (!dirs) {
    result = std::unexpected(dirs.error());
  } else if (dirs->empty()) {
    result = std::unexpected(ExtensionError::invalid_skill_path("No skill directories found in " +
                                                                skill_path_text(archive)));
  } else {
    std::vector<std::string> names;
    for (const auto& dir : *dirs) {
      auto importing = import_skill(paths, dir);
      auto name = co_await std::move(importing);
      if (!name) {
        result = std::unexpected(name.error());
        break;
      }
      names.push_back(std::move(*name));
    }
    if (result) result = sorted_unique(std::move(names));
  }

  // Clean-up in every case; its own failures do not replace the result.
  auto cleanup_job = [staging_root, staging]() -> VoidResult {
    (void)runtime::remove_tree(staging);
    ::rmdir(staging_root.c_str());
    return {};
  };
  auto cleaning = run_skill_job(std::move(cleanup_job));
  (void)co_await std::move(cleaning);
  co_return result;
}

base::Task<std::expected<void, ExtensionError>> export_skill_with_symlink(fs::path skill_path,
                                                                          fs::path target_dir) {
  fs::path named = skill_path;
  while (named.has_relative_path() && named.filename().empty()) named = named.parent_path();
  const fs::path base_name = named.filename();
  if (base_name.empty() || base_name == "." || base_name == "..") {
    co_return std::unexpected(ExtensionError::invalid_skill_path(skill_path_text(skill_path)));
  }
  const std::string name = skill_path_text(base_name);
  const fs::path link = target_dir / name;
  auto export_job = [skill_path, target_dir, link]() -> VoidResult {
    if (auto made = create_dir_all_now(target_dir); !made) return made;
    std::error_code ec;
    const auto own = fs::symlink_status(link, ec);
    if (fs::is_directory(own)) {
      // Somebody's real directory: never removed for a link.
      return std::unexpected(ExtensionError::invalid_skill_path(
          "target exists and is not a link: " + skill_path_text(link)));
    }
    if (fs::exists(own) && ::unlink(link.c_str()) != 0) {
      return std::unexpected(ExtensionError::io(import_errno()));
    }
    return make_symlink_now(skill_path, link);
  };
  auto exporting = run_skill_job(std::move(export_job));
  if (auto exported = co_await std::move(exporting); !exported) {
    co_return std::unexpected(exported.error());
  }
  base::log::debug(kSkillServiceLogTarget, "skill exported (symlink)",
                   {{"skill", name}, {"link", skill_path_text(link)}});
  co_return std::expected<void, ExtensionError>{};
}

}  // namespace quroui::skill
