#include "quroui_extension/skill_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <type_traits>

#include "base/blocking.h"
#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillServiceTarget = "quroui_extension::skill_service";
constexpr std::string_view kAutoInjectDir = "auto-inject";
constexpr std::string_view kVantrelDir = "vantrel";
constexpr std::string_view kVantrelMetadataFile = ".pellix-vantrel.json";

// A path as logs and records show it: invalid UTF-8 replaced.
std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool is_directory_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool has_traversal(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

// Runs one file-system step on the blocking pool. A job that cannot
// complete (it threw) is the I/O error "background task failed", which the
// caller handles like any other I/O error of that step.
template <class F, class R = std::invoke_result_t<F&>>
base::Task<std::expected<R, ExtensionError>> fs_job(F f) {
  try {
    auto job = base::run_blocking_for(std::move(f));
    co_return co_await std::move(job);
  } catch (const std::exception&) {
    co_return std::unexpected(ExtensionError::background_task_failed());
  }
}

// The step's own error when it reported one, else success.
std::expected<void, ExtensionError> step_result(
    const std::expected<std::error_code, ExtensionError>& r) {
  if (!r) return std::unexpected(r.error());
  if (*r) return std::unexpected(ExtensionError::io(*r));
  return {};
}

// Creates `dir` with its missing parents (an existing directory is
// accepted), as one job on the blocking pool.
base::Task<std::expected<void, ExtensionError>> create_dir_all(fs::path dir) {
  auto job = fs_job([dir = std::move(dir)] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  });
  auto created = co_await std::move(job);
  co_return step_result(created);
}

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<std::string, std::error_code> read_skill_file_bytes(const fs::path& path) {
  // Opened without waiting, so that a FIFO standing there is refused, not
  // waited on for good.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_os_error());
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_os_error();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// The skills of one directory (see scan_skill_dirs), run in place.
std::expected<std::vector<ScannedSkill>, ExtensionError> scan_skill_dirs_now(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<ScannedSkill>{};
    return std::unexpected(ExtensionError::io(ec));
  }
  std::vector<ScannedSkill> found;
  // A failure while listing keeps what was found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = dir / it->path().filename();
    if (!is_directory_following_links(path)) continue;
    const fs::path skill_md = path / "SKILL.md";
    std::error_code exists_ec;
    if (!fs::exists(skill_md, exists_ec)) continue;
    auto bytes = read_skill_file_bytes(skill_md);
    std::string read_error;
    if (!bytes && bytes.error() == std::errc::invalid_argument) {
      read_error = "not a regular file";
    } else if (!bytes) {
      read_error = common::os_error_text(bytes.error());
    } else if (!base::is_valid_utf8(*bytes)) {
      read_error = "stream did not contain valid UTF-8";
    }
    if (!read_error.empty()) {
      base::log::warn(kSkillServiceTarget, "failed to read SKILL.md",
                      {{"path", path_text(skill_md)}, {"error", read_error}});
      continue;
    }
    auto fields = parse_frontmatter_fields(*bytes);
    if (!fields) continue;
    std::string name = std::move(fields->name);
    if (name.empty()) name = path_text(path.filename());
    found.push_back(ScannedSkill{std::move(name), std::move(fields->description), path_text(path)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ScannedSkill& a, const ScannedSkill& b) { return a.name < b.name; });
  return found;
}

// Whether a cached catalog skill's metadata marks it for automatic
// injection: an object whose "auto_inject" is the boolean true. A missing,
// unreadable or malformed file does not.
bool vantrel_marked_auto_inject(const fs::path& skill_dir) {
  auto bytes = read_skill_file_bytes(skill_dir / kVantrelMetadataFile);
  if (!bytes) return false;
  auto parsed = base::Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return false;
  auto it = parsed.find("auto_inject");
  return it != parsed.end() && it->is_boolean() && it->get<bool>();
}

// The cached catalog skills marked for automatic injection, in scan order.
std::vector<BuiltinAutoSkillItem> vantrel_auto_skills_now(std::vector<ScannedSkill> scanned) {
  std::vector<BuiltinAutoSkillItem> items;
  for (auto& skill : scanned) {
    const fs::path dir_path(skill.path);
    const std::string raw = dir_path.filename().native();
    const std::string dir = base::is_valid_utf8(raw) ? raw : skill.name;
    if (!validate_filename(dir)) continue;
    if (!vantrel_marked_auto_inject(dir_path)) continue;
    items.push_back(BuiltinAutoSkillItem{std::move(skill.name), std::move(skill.description),
                                         std::string(kVantrelDir) + "/" + dir + "/SKILL.md"});
  }
  return items;
}

// One entry of a directory being copied, as the copy treats it.
enum class EntryKind { Directory, File, LinkToDirectory, LinkToFile, OtherLink, Special };

std::expected<EntryKind, std::error_code> classify_entry(const fs::path& path) {
  std::error_code ec;
  const auto own = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(ec);
  if (fs::is_symlink(own)) {
    const auto followed = fs::status(path, ec);
    if (!ec && fs::is_directory(followed)) return EntryKind::LinkToDirectory;
    if (!ec && fs::is_regular_file(followed)) return EntryKind::LinkToFile;
    return EntryKind::OtherLink;
  }
  if (fs::is_directory(own)) return EntryKind::Directory;
  return fs::is_regular_file(own) ? EntryKind::File : EntryKind::Special;
}

}  // namespace

SkillPaths resolve_skill_paths(const fs::path& app_dir, const fs::path& data_dir) {
  fs::path builtin = data_dir / "builtin-skills";
  if (const char* env = std::getenv("QUROUI_BUILTIN_SKILLS_PATH");
      env != nullptr && *env != '\0' && base::is_valid_utf8(env)) {
    builtin = fs::path(env);
  }
  return SkillPaths{
      .data_dir = data_dir,
      .user_skills_dir = data_dir / "skills",
      .cron_skills_dir = data_dir / "cron" / "skills",
      .builtin_skills_dir = std::move(builtin),
      .builtin_rules_dir = app_dir / "builtin-rules",
      .assistant_rules_dir = data_dir / "assistant-rules",
      .assistant_skills_dir = data_dir / "assistant-skills",
  };
}

std::vector<fs::path> workspace_skill_dirs(const SkillPaths& paths) {
  return {paths.user_skills_dir, paths.builtin_skills_dir, paths.cron_skills_dir};
}

std::expected<void, ExtensionError> validate_filename(std::string_view name) {
  if (name.empty() || has_traversal(name)) {
    return std::unexpected(ExtensionError::path_traversal(std::string(name)));
  }
  return {};
}

std::optional<fs::path> resolve_skill_source_path(const SkillPaths& paths, std::string_view name) {
  // The order of the skill listing: the user's own skill hides a built-in
  // one of its name, and in the built-in group auto-inject comes before the
  // catalog cache, which comes before the plain built-ins.
  const fs::path candidates[] = {
      paths.user_skills_dir / name,
      paths.builtin_skills_dir / kAutoInjectDir / name,
      paths.builtin_skills_dir / kVantrelDir / name,
      paths.builtin_skills_dir / name,
      paths.cron_skills_dir / name,
  };
  for (const auto& candidate : candidates) {
    if (is_directory_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The two keys read line by line: for a front matter that is not valid
// YAML (an unquoted ": " inside a description, say), which agents' skill
// tools still accept. The value is the trimmed rest of its line.
FrontmatterFields frontmatter_fields_by_line(std::string_view block) {
  constexpr std::string_view kName = "name:";
  constexpr std::string_view kDescription = "description:";
  FrontmatterFields out;
  while (!block.empty()) {
    const auto eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    line = base::trim_unicode(line);
    if (line.starts_with(kName)) {
      out.name = std::string(base::trim_unicode(line.substr(kName.size())));
    } else if (line.starts_with(kDescription)) {
      out.description = std::string(base::trim_unicode(line.substr(kDescription.size())));
    }
  }
  return out;
}

// A top-level scalar of the mapping, trimmed; empty when the key is
// missing or holds a map, a list or null.
std::string top_level_text(const YAML::Node& root, const char* key) {
  const YAML::Node value = root[key];
  if (!value || !value.IsScalar()) return {};
  return std::string(base::trim_unicode(value.Scalar()));
}

}  // namespace

std::optional<FrontmatterFields> parse_frontmatter_fields(std::string_view content) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  constexpr std::string_view kFence = "---";
  if (content.starts_with(kBom)) content.remove_prefix(kBom.size());
  std::string_view text = base::trim_start_unicode(content);
  if (!text.starts_with(kFence)) return std::nullopt;
  text.remove_prefix(kFence.size());
  // The rest of the opening line must be blank; the block ends at the next
  // line that is a fence by itself ("---", or YAML's "...").
  const auto first_eol = text.find('\n');
  if (first_eol == std::string_view::npos ||
      !base::trim_unicode(text.substr(0, first_eol)).empty()) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(first_eol + 1);
  std::optional<std::string_view> block;
  for (std::size_t at = 0; at <= rest.size();) {
    const auto eol = rest.find('\n', at);
    const std::string_view line =
        rest.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    const std::string_view bare = base::trim_end_unicode(line);
    if (bare == kFence || bare == "...") {
      block = rest.substr(0, at);
      break;
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  if (!block) return std::nullopt;

  FrontmatterFields fields;
  try {
    const YAML::Node root = YAML::Load(std::string(*block));
    if (!root.IsMap()) return std::nullopt;
    fields.name = top_level_text(root, "name");
    fields.description = top_level_text(root, "description");
  } catch (const YAML::Exception&) {
    fields = frontmatter_fields_by_line(*block);
  }
  if (fields.description.empty()) return std::nullopt;
  return fields;
}

base::Task<std::expected<std::vector<ScannedSkill>, ExtensionError>> scan_skill_dirs(fs::path dir) {
  auto job = fs_job([dir = std::move(dir)] { return scan_skill_dirs_now(dir); });
  auto scanned = co_await std::move(job);
  if (!scanned) co_return std::unexpected(scanned.error());
  co_return std::move(*scanned);
}

base::Task<std::expected<std::vector<BuiltinAutoSkillItem>, ExtensionError>>
list_builtin_auto_skills(SkillPaths paths) {
  // A directory that cannot be read contributes nothing; only a job that
  // could not complete fails the listing.
  auto injected_job = fs_job([dir = paths.builtin_skills_dir / kAutoInjectDir] {
    return scan_skill_dirs_now(dir).value_or(std::vector<ScannedSkill>{});
  });
  auto injected = co_await std::move(injected_job);
  if (!injected) co_return std::unexpected(injected.error());
  std::vector<BuiltinAutoSkillItem> items;
  for (auto& skill : *injected) {
    std::string location = std::string(kAutoInjectDir) + "/" + skill.name + "/SKILL.md";
    items.push_back(BuiltinAutoSkillItem{std::move(skill.name), std::move(skill.description),
                                         std::move(location)});
  }

  auto cached_job = fs_job([dir = paths.builtin_skills_dir / kVantrelDir] {
    return vantrel_auto_skills_now(scan_skill_dirs_now(dir).value_or(std::vector<ScannedSkill>{}));
  });
  auto cached = co_await std::move(cached_job);
  if (!cached) co_return std::unexpected(cached.error());
  for (auto& item : *cached) items.push_back(std::move(item));

  std::stable_sort(
      items.begin(), items.end(),
      [](const BuiltinAutoSkillItem& a, const BuiltinAutoSkillItem& b) { return a.name < b.name; });
  co_return items;
}

std::expected<std::vector<ResolvedAgentSkill>, ExtensionError> materialize_skills_for_agent(
    const SkillPaths& paths, std::string_view agent_label, const std::vector<std::string>& names) {
  if (auto valid = validate_filename(agent_label); !valid) return std::unexpected(valid.error());
  std::vector<ResolvedAgentSkill> resolved;
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (has_traversal(name)) {
      base::log::warn(kSkillServiceTarget, "skipping skill with invalid name", {{"skill", name}});
      continue;
    }
    auto source = resolve_skill_source_path(paths, name);
    if (!source) {
      base::log::warn(kSkillServiceTarget, "skill not found in any source", {{"skill", name}});
      continue;
    }
    resolved.push_back(ResolvedAgentSkill{name, std::move(*source)});
  }
  std::stable_sort(
      resolved.begin(), resolved.end(),
      [](const ResolvedAgentSkill& a, const ResolvedAgentSkill& b) { return a.name < b.name; });
  return resolved;
}

SymlinkMaker system_symlink_maker() {
  return [](const fs::path& target, const fs::path& link) -> std::error_code {
    if (::symlink(target.c_str(), link.c_str()) != 0) return last_os_error();
    return {};
  };
}

namespace {

fs::path without_trailing_separator(fs::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// What the copy does with a link when it is confined to a root: skip it
// (none), or keep it, with the text of the link to make for a directory.
struct ConfinedLink {
  bool keep = false;
  fs::path relative_target;
};

ConfinedLink confine_link(const fs::path& entry, const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::canonical(entry, ec);
  if (ec || !path_is_within(target, root)) return {};
  const fs::path here = resolved_path(entry.parent_path());
  fs::path relative = target.lexically_relative(here);
  if (relative.empty()) relative = ".";
  return ConfinedLink{true, std::move(relative)};
}

}  // namespace

bool path_is_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = without_trailing_separator(inner.lexically_normal());
  const fs::path b = without_trailing_separator(outer.lexically_normal());
  auto [in_b, in_a] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return in_b == b.end();
}

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return without_trailing_separator(absolute.lexically_normal());
  return without_trailing_separator(resolved);
}

base::Task<CopyResult> copy_dir_recursive(fs::path src, fs::path dst,
                                          std::optional<fs::path> confine_to) {
  auto mkdir_job = create_dir_all(dst);
  auto created = co_await std::move(mkdir_job);
  if (!created) co_return std::unexpected(created.error());

  // The listing, whole: an entry that cannot be read ends the copy.
  auto list_job = fs_job([src]() -> std::expected<std::vector<fs::path>, std::error_code> {
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    std::vector<fs::path> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return std::unexpected(ec);
    return entries;
  });
  auto listed = co_await std::move(list_job);
  if (!listed) co_return std::unexpected(listed.error());
  if (!*listed) co_return std::unexpected(ExtensionError::io(listed->error()));

  std::vector<SkippedEntry> skipped;
  const auto leave_out = [&skipped](const fs::path& entry, std::string_view warning,
                                    std::string_view reason) {
    base::log::warn(kSkillServiceTarget, warning, {{"path", path_text(entry)}});
    skipped.push_back({entry.filename(), std::string(reason)});
  };
  for (const auto& entry : **listed) {
    const fs::path to = dst / entry.filename();
    auto kind = classify_entry(entry);
    if (!kind) co_return std::unexpected(ExtensionError::io(kind.error()));
    ConfinedLink confined;
    if (confine_to && (*kind == EntryKind::LinkToDirectory || *kind == EntryKind::LinkToFile)) {
      confined = confine_link(entry, *confine_to);
      if (!confined.keep) {
        leave_out(entry, "skipping link that leads outside the skill", kSkippedOutsideLink);
        continue;
      }
    }
    switch (*kind) {
      case EntryKind::Directory: {
        auto nested_copy = copy_dir_recursive(entry, to, confine_to);
        auto nested = co_await std::move(nested_copy);
        if (!nested) co_return std::unexpected(nested.error());
        for (auto& left_out : *nested) {
          skipped.push_back({entry.filename() / left_out.path, std::move(left_out.reason)});
        }
        break;
      }
      case EntryKind::LinkToDirectory: {
        // Recreated, never followed: a link back up the tree would
        // otherwise be copied without end.
        auto relink_job = fs_job([entry, to, confined]() -> std::error_code {
          std::error_code ec;
          const fs::path target =
              confined.keep ? confined.relative_target : fs::read_symlink(entry, ec);
          if (ec) return ec;
          return system_symlink_maker()(target, to);
        });
        auto relinked = co_await std::move(relink_job);
        if (auto ok = step_result(relinked); !ok) co_return std::unexpected(ok.error());
        break;
      }
      case EntryKind::File:
      case EntryKind::LinkToFile: {
        auto file_job = fs_job([entry, to] {
          std::error_code ec;
          fs::copy_file(entry, to, fs::copy_options::overwrite_existing, ec);
          return ec;
        });
        auto copied = co_await std::move(file_job);
        if (auto ok = step_result(copied); !ok) co_return std::unexpected(ok.error());
        break;
      }
      case EntryKind::OtherLink:
        leave_out(entry,
                  "copy_dir_recursive: skipping symbolic link that is neither a file nor a "
                  "directory",
                  kSkippedOtherLink);
        break;
      case EntryKind::Special:
        // Opening a FIFO would wait for a writer; a socket or device holds
        // nothing to copy.
        leave_out(entry,
                  "copy_dir_recursive: skipping an entry that is neither a file nor a directory",
                  kSkippedSpecialFile);
        break;
    }
  }
  co_return skipped;
}

base::Task<std::expected<void, ExtensionError>> link_skill_or_fallback_copy(
    fs::path src, fs::path dst, SymlinkMaker make_link) {
  auto link_job =
      fs_job([make_link = std::move(make_link), src, dst] { return make_link(src, dst); });
  auto linked = co_await std::move(link_job);
  auto outcome = step_result(linked);
  if (outcome) co_return outcome;

  const ExtensionError& failure = outcome.error();
  if (auto raw = failure.raw_os_error()) {
    base::log::warn(kSkillServiceTarget,
                    "create_symlink failed; falling back to copy_dir_recursive",
                    {{"src", path_text(src)},
                     {"dst", path_text(dst)},
                     {"error", failure.message()},
                     {"raw_os_error", *raw}});
  } else {
    base::log::warn(
        kSkillServiceTarget, "create_symlink failed; falling back to copy_dir_recursive",
        {{"src", path_text(src)}, {"dst", path_text(dst)}, {"error", failure.message()}});
  }
  auto copy_job = copy_dir_recursive(std::move(src), std::move(dst));
  auto copied = co_await std::move(copy_job);
  if (!copied) co_return std::unexpected(copied.error());
  co_return std::expected<void, ExtensionError>{};
}

namespace {

// What one directory's survey found: the directory could not be made
// (`created` holds the error), or, per skill in order, the outcome of the
// stat of its entry there (empty: something is there; skipped names are
// not examined and stay empty).
struct LinkDirSurvey {
  std::error_code created;
  std::vector<std::error_code> examined;
};

bool skill_name_stays_inside(const std::string& name) {
  return !has_traversal(name) && !name.empty();
}

}  // namespace

base::Task<std::expected<std::size_t, ExtensionError>> link_workspace_skills(
    fs::path workspace, std::vector<std::string> dirs, std::vector<ResolvedAgentSkill> skills,
    SymlinkMaker make_link) {
  std::size_t made = 0;
  if (dirs.empty() || skills.empty()) co_return made;
  for (const auto& dir : dirs) {
    const fs::path link_dir = workspace / dir;
    // The directory and the stat of every entry in it are one job: on every
    // turn of a conversation the entries are usually all there already, and
    // then this is the only trip to the blocking pool.
    auto survey_job = fs_job([&link_dir, &skills] {
      LinkDirSurvey survey;
      fs::create_directories(link_dir, survey.created);
      if (survey.created) return survey;
      survey.examined.resize(skills.size());
      for (std::size_t i = 0; i < skills.size(); ++i) {
        if (!skill_name_stays_inside(skills[i].name)) continue;
        struct ::stat st;
        if (::stat((link_dir / skills[i].name).c_str(), &st) != 0) {
          survey.examined[i] = last_os_error();
        }
      }
      return survey;
    });
    auto surveyed = co_await std::move(survey_job);
    if (!surveyed) co_return std::unexpected(surveyed.error());
    if (surveyed->created) co_return std::unexpected(ExtensionError::io(surveyed->created));

    for (std::size_t i = 0; i < skills.size(); ++i) {
      const auto& skill = skills[i];
      // A name is joined to the workspace only when it cannot leave it.
      if (!skill_name_stays_inside(skill.name)) {
        base::log::warn(kSkillServiceTarget, "skipping skill with invalid name",
                        {{"skill", skill.name}});
        continue;
      }
      const fs::path target = link_dir / skill.name;
      const std::error_code& examined = surveyed->examined[i];
      // Whatever is there already (a directory, a file, a working link)
      // belongs to someone: leave it and do not count it.
      if (!examined) continue;
      if (examined.value() != ENOENT) {
        base::log::warn(
            kSkillServiceTarget, "skipping skill link: failed to stat target",
            {{"target", path_text(target)}, {"error", ExtensionError::io(examined).message()}});
        continue;
      }
      auto link_job = link_skill_or_fallback_copy(skill.source_dir, target, make_link);
      auto linked = co_await std::move(link_job);
      if (!linked) {
        base::log::warn(kSkillServiceTarget, "failed to link workspace skill",
                        {{"skill", skill.name},
                         {"target", path_text(target)},
                         {"error", linked.error().message()}});
        continue;
      }
      base::log::debug(kSkillServiceTarget, "linked workspace skill",
                       {{"skill", skill.name}, {"target", path_text(target)}});
      ++made;
    }
  }
  co_return made;
}

}  // namespace quroui::extension
