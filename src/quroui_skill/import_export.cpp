#include "quroui_skill/import_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/logging.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "quroui_runtime/archive_names.h"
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

// Removes the entry at `path` itself: a link or a file is unlinked, a
// directory removed with its content. Blocking.
VoidResult clear_link_place_own(const fs::path& path) {
  std::error_code ec;
  const auto own = fs::symlink_status(path, ec);
  if (!fs::exists(own)) return {};
  if (fs::is_directory(own)) {
    if (auto removed = runtime::remove_tree(path); !removed) {
      return std::unexpected(ExtensionError::io(removed.error().code));
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(ExtensionError::io(import_errno()));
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

std::expected<std::vector<extension::SkippedEntry>, ExtensionError> extract_zip_archive(
    const fs::path& archive_path, const fs::path& destination) {
  {
    int probe = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return std::unexpected(ExtensionError::io(import_errno()));
    ::close(probe);
  }
  // Declared before the archive, so that it outlives it.
  const runtime::Utf8ArchiveNames utf8_names;
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(zip_invalid(archive_text(a.get())));
  }
  std::vector<extension::SkippedEntry> skipped;
  std::size_t entries = 0;
  std::uint64_t declared = 0;
  std::uint64_t total = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return skipped;
    if (r < ARCHIVE_WARN) return std::unexpected(zip_invalid(archive_text(a.get())));
    if (++entries > kZipMaxEntries) return std::unexpected(zip_invalid("archive too large"));
    const char* raw_name = archive_entry_pathname(entry);
    // Read as UTF-8, a name is missing only when the archive marks it as
    // UTF-8 and it is not.
    if (raw_name == nullptr) {
      return std::unexpected(zip_invalid("an entry name is not valid UTF-8"));
    }
    const std::string name = raw_name;
    if (archive_entry_is_encrypted(entry)) {
      return std::unexpected(zip_invalid("encrypted entries are not supported: " + name));
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return std::unexpected(ExtensionError::path_traversal(name));
    auto relative = sanitized_entry_path(name);
    if (!relative) return std::unexpected(ExtensionError::path_traversal(name));
    const fs::path out = destination / *relative;
    if (name.ends_with('/') || type == AE_IFDIR) {
      if (auto made = create_private_dir_all_now(out); !made) return std::unexpected(made.error());
      continue;
    }
    if (type != AE_IFREG && type != 0) {
      // A socket or device entry: nothing of it is made.
      skipped.push_back({*relative, std::string(extension::kSkippedSpecialFile)});
      continue;
    }
    if (archive_entry_size_is_set(entry)) {
      declared += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (declared > kZipMaxUncompressedBytes) {
        return std::unexpected(zip_invalid("archive too large"));
      }
    }
    if (auto made = create_private_dir_all_now(out.parent_path()); !made) {
      return std::unexpected(made.error());
    }
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(ExtensionError::io(import_errno()));
    // Of the archive's mode only the executable bits count: the import
    // (make_tree_private) makes the file the user's alone, executable
    // when any of them is set, as a folder import does.
    const mode_t mode = 0600 | (static_cast<mode_t>(archive_entry_perm(entry)) & 0111);
    if (::fchmod(fd, mode) != 0) {
      auto failed = ExtensionError::io(import_errno());
      ::close(fd);
      return std::unexpected(std::move(failed));
    }
    auto copied = copy_zip_entry_data(a.get(), fd, total);
    ::close(fd);
    if (!copied) return std::unexpected(copied.error());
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

namespace {

using extension::path_is_within;
using extension::resolved_path;

fs::path lexical_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  while (absolute.has_relative_path() && absolute.filename().empty()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool entry_is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  return zip_staging_name() + "-" + std::to_string(counter.fetch_add(1));
}

// A copy import never reads what it is about to write: the source may not
// be the target, lie inside it or hold the skill library.
VoidResult check_copy_source(const extension::SkillPaths& paths, const fs::path& source,
                             const fs::path& target) {
  // A link there is only replaced, once the copy is complete; a folder
  // there is written into, so it may not be the source.
  const fs::path from = resolved_path(source);
  if (entry_exists(target) && !entry_is_link(target) &&
      path_is_within(from, resolved_path(target))) {
    return std::unexpected(ExtensionError::invalid_skill_path(
        "Cannot copy a skill onto itself: " + skill_path_text(source) + " is " +
        skill_path_text(target)));
  }
  if (path_is_within(resolved_path(paths.user_skills_dir), from)) {
    return std::unexpected(ExtensionError::invalid_skill_path(
        "Source contains the skill library: " + skill_path_text(source)));
  }
  return {};
}

enum class LinkPlan { Replace, AlreadyLinked };

// A link import never removes the folder it links to, and never makes a
// link that leads through its own place.
std::expected<LinkPlan, ExtensionError> plan_link_import(const fs::path& source,
                                                         const fs::path& link) {
  if (path_is_within(lexical_absolute(source), lexical_absolute(link))) {
    return std::unexpected(ExtensionError::invalid_skill_path(
        "Source is the skill's own entry in the library: " + skill_path_text(source)));
  }
  if (!entry_exists(link)) return LinkPlan::Replace;
  const fs::path from = resolved_path(source);
  const fs::path there = resolved_path(link);
  if (entry_is_link(link)) {
    // Replacing a link loses nothing; one that already leads to the same
    // folder stays as it is.
    return from == there ? LinkPlan::AlreadyLinked : LinkPlan::Replace;
  }
  if (path_is_within(from, there)) {
    return std::unexpected(ExtensionError::invalid_skill_path(
        "Source is the skill's own folder in the library: " + skill_path_text(source)));
  }
  return LinkPlan::Replace;
}

// Moves what stands at `place` out of the way into `parking` (same file
// system), puts `ready` there, then removes the parked entry. Nothing is
// removed before `ready` stands at `place`; on failure the old entry is put
// back. Blocking.
VoidResult swap_into_place(const fs::path& ready, const fs::path& place, const fs::path& parking) {
  const bool occupied = entry_exists(place);
  if (occupied && ::rename(place.c_str(), parking.c_str()) != 0) {
    return std::unexpected(ExtensionError::io(import_errno()));
  }
  if (::rename(ready.c_str(), place.c_str()) != 0) {
    auto failed = ExtensionError::io(import_errno());
    if (occupied) (void)::rename(parking.c_str(), place.c_str());
    return std::unexpected(std::move(failed));
  }
  if (occupied) (void)clear_link_place_own(parking);
  return {};
}

// Where an import prepares its new entry before it takes its place.
fs::path import_staging_root(const extension::SkillPaths& paths) {
  return paths.user_skills_dir / ".import-tmp";
}

void remove_staging_root_if_empty(const extension::SkillPaths& paths) {
  ::rmdir(import_staging_root(paths).c_str());
}

}  // namespace

base::Task<SkillCopyResult> import_skill(extension::SkillPaths paths, fs::path source) {
  auto naming = named_import_source(source);
  auto info = co_await std::move(naming);
  if (!info) co_return std::unexpected(info.error());
  const fs::path target = paths.user_skills_dir / info->name;
  const fs::path staging_root = import_staging_root(paths);
  const fs::path staged = staging_root / ("copy-" + unique_suffix());
  auto prepare_job = [paths, source, target, staging_root]() -> VoidResult {
    if (auto checked = check_copy_source(paths, source, target); !checked) return checked;
    return create_private_dir_all_now(staging_root);
  };
  auto preparing = run_skill_job(std::move(prepare_job));
  if (auto prepared = co_await std::move(preparing); !prepared) {
    co_return std::unexpected(prepared.error());
  }
  // The whole copy is made aside first; the library changes only once it
  // is complete.
  VoidResult outcome;
  std::vector<extension::SkippedEntry> skipped;
  auto copying = extension::copy_dir_recursive(source, staged, resolved_path(source));
  if (auto copied = co_await std::move(copying); copied) {
    skipped = std::move(*copied);
  } else {
    outcome = std::unexpected(copied.error());
  }
  if (outcome) {
    // The copy has the modes of its source (a checkout readable by all,
    // say); in the data directory it is the user's alone.
    auto closing = run_skill_job([staged]() -> VoidResult {
      if (std::error_code ec = base::make_tree_private(staged)) {
        return std::unexpected(ExtensionError::io(ec));
      }
      return {};
    });
    outcome = co_await std::move(closing);
  }
  if (outcome) {
    std::error_code ec;
    const auto own = fs::symlink_status(target, ec);
    if (fs::is_directory(own)) {
      // A folder of that name stays, with the copied files over it.
      auto merging = extension::copy_dir_recursive(staged, target);
      if (auto merged = co_await std::move(merging); !merged) {
        outcome = std::unexpected(merged.error());
      }
    } else {
      // Nothing there, or a link left by a link import: replaced, never
      // written through.
      auto installing = run_skill_job([staged, target, staging_root]() -> VoidResult {
        return swap_into_place(staged, target, staging_root / ("old-" + unique_suffix()));
      });
      outcome = co_await std::move(installing);
    }
  }
  auto cleaning = run_skill_job([staged, paths]() -> VoidResult {
    (void)runtime::remove_tree(staged);
    remove_staging_root_if_empty(paths);
    return {};
  });
  (void)co_await std::move(cleaning);
  if (!outcome) co_return std::unexpected(outcome.error());
  base::log::debug(kSkillServiceLogTarget, "skill imported (copy)",
                   {{"skill", info->name}, {"target", skill_path_text(target)}});
  co_return CopiedSkill{info->name, std::move(skipped)};
}

namespace {

// Links `link` to `source` by the plan made for it. Blocking.
VoidResult link_into_place(const extension::SkillPaths& paths, const fs::path& source,
                           const fs::path& link) {
  auto plan = plan_link_import(source, link);
  if (!plan) return std::unexpected(plan.error());
  if (*plan == LinkPlan::AlreadyLinked) return {};
  const fs::path staging_root = import_staging_root(paths);
  if (auto made = create_private_dir_all_now(staging_root); !made) return made;
  const fs::path ready = staging_root / ("link-" + unique_suffix());
  VoidResult outcome = make_symlink_now(source, ready);
  if (outcome) {
    outcome = swap_into_place(ready, link, staging_root / ("old-" + unique_suffix()));
    if (!outcome) ::unlink(ready.c_str());
  }
  remove_staging_root_if_empty(paths);
  return outcome;
}

}  // namespace

base::Task<SkillImportResult> import_skill_with_symlink(extension::SkillPaths paths,
                                                        fs::path source) {
  auto naming = named_import_source(source);
  auto info = co_await std::move(naming);
  if (!info) co_return std::unexpected(info.error());
  const fs::path link = paths.user_skills_dir / info->name;
  auto link_job = [paths, link, source]() -> VoidResult {
    if (auto made = create_private_dir_all_now(paths.user_skills_dir); !made) return made;
    return link_into_place(paths, source, link);
  };
  auto linking = run_skill_job(std::move(link_job));
  if (auto linked = co_await std::move(linking); !linked) co_return std::unexpected(linked.error());
  base::log::debug(kSkillServiceLogTarget, "skill imported (symlink)",
                   {{"skill", info->name}, {"link", skill_path_text(link)}});
  co_return info->name;
}

base::Task<SkillsImportResult> import_skills_with_symlink(extension::SkillPaths paths,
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
    co_return ImportedSkills{{std::move(*name)}, {}};
  }
  if (is_dir) {
    auto scanning = extension::scan_skill_dirs(*normalized);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(scanned.error());
    if (scanned->empty()) {
      co_return std::unexpected(ExtensionError::invalid_skill_path(
          "No skill directories found in " + skill_path_text(*normalized)));
    }
    // Every skill is checked before the first link is made: a folder that
    // holds the library's own skills (the library itself, or a folder
    // they were exported to) changes nothing.
    auto checking = run_skill_job([paths, skills = *scanned]() -> VoidResult {
      for (const auto& skill : skills) {
        if (auto valid = extension::validate_filename(skill.name); !valid) return valid;
        auto plan = plan_link_import(fs::path(skill.path), paths.user_skills_dir / skill.name);
        if (!plan) return std::unexpected(plan.error());
      }
      return {};
    });
    if (auto checked = co_await std::move(checking); !checked) {
      co_return std::unexpected(checked.error());
    }
    std::vector<std::string> names;
    for (const auto& skill : *scanned) {
      auto importing = import_skill_with_symlink(paths, fs::path(skill.path));
      auto name = co_await std::move(importing);
      if (!name) co_return std::unexpected(name.error());
      names.push_back(std::move(*name));
    }
    co_return ImportedSkills{sorted_unique(std::move(names)), {}};
  }
  co_return std::unexpected(ExtensionError::invalid_skill_path(
      "Expected a skill directory, parent directory, SKILL.md, or zip archive: " +
      skill_path_text(*normalized)));
}

base::Task<SkillsImportResult> import_skills_from_zip(extension::SkillPaths paths,
                                                      fs::path archive) {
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

  struct Extracted {
    std::vector<fs::path> dirs;
    std::vector<extension::SkippedEntry> skipped;
  };
  SkillsImportResult result = ImportedSkills{};
  auto extract_job = [archive, staging]() -> std::expected<Extracted, ExtensionError> {
    auto extracted = extract_zip_archive(archive, staging);
    if (!extracted) return std::unexpected(extracted.error());
    auto dirs = collect_skill_dirs_recursive(staging);
    if (!dirs) return std::unexpected(dirs.error());
    return Extracted{std::move(*dirs), std::move(*extracted)};
  };
  auto extracting = run_skill_job(std::move(extract_job));
  auto extracted = co_await std::move(extracting);
  if (!extracted) {
    result = std::unexpected(extracted.error());
  } else if (extracted->dirs.empty()) {
    result = std::unexpected(ExtensionError::invalid_skill_path("No skill directories found in " +
                                                                skill_path_text(archive)));
  } else {
    ImportedSkills imported{{}, std::move(extracted->skipped)};
    for (const auto& dir : extracted->dirs) {
      auto importing = import_skill(paths, dir);
      auto copied = co_await std::move(importing);
      if (!copied) {
        result = std::unexpected(copied.error());
        break;
      }
      // Named by their place in the archive, as the extraction names its own.
      const fs::path place = dir.lexically_relative(staging);
      for (auto& left_out : copied->skipped) {
        imported.skipped.push_back(
            {place == "." ? left_out.path : place / left_out.path, std::move(left_out.reason)});
      }
      imported.names.push_back(std::move(copied->name));
    }
    if (result) {
      imported.names = sorted_unique(std::move(imported.names));
      result = std::move(imported);
    }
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
    // The link never takes the skill's own place, never leads through
    // itself and never lands inside the skill it names.
    if (path_is_within(lexical_absolute(skill_path), lexical_absolute(link))) {
      return std::unexpected(ExtensionError::invalid_skill_path(
          "Export target is the skill itself: " + skill_path_text(link)));
    }
    if (path_is_within(resolved_path(target_dir), resolved_path(skill_path))) {
      return std::unexpected(ExtensionError::invalid_skill_path(
          "Export target lies inside the skill: " + skill_path_text(target_dir)));
    }
    if (auto made = create_dir_all_now(target_dir); !made) return made;
    std::error_code ec;
    const auto own = fs::symlink_status(link, ec);
    if (fs::is_directory(own)) {
      // Somebody's real directory: never removed for a link.
      return std::unexpected(ExtensionError::invalid_skill_path(
          "target exists and is not a link: " + skill_path_text(link)));
    }
    // The new link is made beside the old one and renamed over it.
    const fs::path ready =
        target_dir / ("." + link.filename().native() + ".export-" + unique_suffix());
    if (auto made = make_symlink_now(skill_path, ready); !made) return made;
    if (::rename(ready.c_str(), link.c_str()) != 0) {
      auto failed = ExtensionError::io(import_errno());
      ::unlink(ready.c_str());
      return std::unexpected(std::move(failed));
    }
    return {};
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
