// The skill store: where skill directories live, how a named skill is found
// in them, which built-in skills are injected automatically, and how a set
// of skills is made visible inside an agent's workspace (a symbolic link per
// skill, or a recursive copy where no link can be made).
//
//   auto paths = std::make_shared<const SkillPaths>(resolve_skill_paths(app_dir, data_dir));
//   auto found = materialize_skills_for_agent(*paths, "workspace-link", {"b", "a"});
//   auto made = co_await link_workspace_skills(workspace, {".claude/skills"}, *found);
//
// Every operation logs under the target "quroui_extension::skill_service".
// Workspace linking runs each file-system step as its own job on the
// blocking pool, awaited before the next one starts.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quroui_extension/error.h"

namespace quroui::extension {

// The skill directories of the process, shared read-only once built.
struct SkillPaths {
  std::filesystem::path data_dir;
  // The user's own skills, one directory each.
  std::filesystem::path user_skills_dir;
  // Skill files that scheduled jobs save.
  std::filesystem::path cron_skills_dir;
  // Built-in skills, with the "auto-inject" directory and the catalog
  // cache "vantrel" inside it.
  std::filesystem::path builtin_skills_dir;
  // Built-in rule files shipped beside the executable.
  std::filesystem::path builtin_rules_dir;
  std::filesystem::path assistant_rules_dir;
  std::filesystem::path assistant_skills_dir;
};

// The directory set for `app_dir` (the directory holding the executable)
// and `data_dir`. The built-in skills directory is the environment variable
// QUROUI_BUILTIN_SKILLS_PATH taken verbatim when it is set, valid UTF-8 and
// not empty, else "<data_dir>/builtin-skills". Reads nothing on disk.
SkillPaths resolve_skill_paths(const std::filesystem::path& app_dir,
                               const std::filesystem::path& data_dir);

// The folders a skill linked into a workspace comes from: every folder
// resolve_skill_source_path looks in (the user's skills, the built-in
// skills with their auto-inject and catalog folders, the scheduled jobs'
// skills). The assistant's skills are texts of the assistant's own and are
// never linked.
std::vector<std::filesystem::path> workspace_skill_dirs(const SkillPaths& paths);

// Succeeds for a name that may be joined to a skill directory: not empty
// and holding none of "/", "\\" and "..". Anything else is the
// path-traversal error carrying the name.
std::expected<void, ExtensionError> validate_filename(std::string_view name);

// The directory of skill `name`: the first of user/<name>,
// builtin/auto-inject/<name>, builtin/vantrel/<name>, builtin/<name> and
// cron/<name> that is a directory (symbolic links followed), the order in
// which the skill listing lets one source hide another; none when no
// candidate is. The name is not checked: callers validate it first.
std::optional<std::filesystem::path> resolve_skill_source_path(const SkillPaths& paths,
                                                               std::string_view name);

// One skill of a SKILL.md front matter: the name may be empty, the
// description never is.
struct FrontmatterFields {
  std::string name;
  std::string description;
};

// Reads the front matter at the start of a SKILL.md as YAML: after a
// byte-order mark and leading white space the text must open with a "---"
// line; the block ends at the next line that is "---" (or "...") by itself;
// line ends may be CRLF. `name` and `description` are the top-level
// scalars (block scalars, quotes, anchors as YAML reads them; a nested
// map's keys do not count), trimmed. A block that is not valid YAML is read
// line by line instead: the trimmed rest of the last line starting with
// "name:" or "description:". None without a front matter, with a top level
// that is not a map, or with an empty description.
std::optional<FrontmatterFields> parse_frontmatter_fields(std::string_view content);

// The whole of a skill's file as bytes. Only a regular file (links
// followed) is read: anything else (a FIFO, a device, a directory) is
// std::errc::invalid_argument, without waiting on it.
std::expected<std::string, std::error_code> read_skill_file_bytes(
    const std::filesystem::path& path);

// One skill found by scan_skill_dirs.
struct ScannedSkill {
  // The front matter name, else the directory's name.
  std::string name;
  std::string description;
  // The skill directory's path as text (invalid UTF-8 replaced).
  std::string path;
};

// The skills directly below `dir`: each subdirectory (symbolic links
// followed) holding a SKILL.md with a usable front matter, sorted by name
// (stable). A missing `dir` is empty; any other failure to open it is the
// I/O error. An unreadable or non-UTF-8 SKILL.md, or one that is not a
// regular file, is left out with the warning "failed to read SKILL.md"; a
// failure while listing keeps what was found. Runs on the blocking pool.
base::Task<std::expected<std::vector<ScannedSkill>, ExtensionError>> scan_skill_dirs(
    std::filesystem::path dir);

// A built-in skill injected into agents automatically; `location` is
// relative to the built-in skills directory.
struct BuiltinAutoSkillItem {
  std::string name;
  std::string description;
  std::string location;

  friend bool operator==(const BuiltinAutoSkillItem&, const BuiltinAutoSkillItem&) = default;
};

// The automatically injected skills, sorted by name (stable, duplicates
// kept): the skills under "auto-inject" (location
// "auto-inject/<name>/SKILL.md"), then the cached catalog skills under
// "vantrel" whose ".pellix-vantrel.json" holds {"auto_inject": true}
// (location "vantrel/<dir>/SKILL.md"). A directory that cannot be read
// contributes nothing; only a blocking job that cannot complete fails.
base::Task<std::expected<std::vector<BuiltinAutoSkillItem>, ExtensionError>>
list_builtin_auto_skills(SkillPaths paths);

// A skill found in the store: the name as requested and its directory.
struct ResolvedAgentSkill {
  std::string name;
  std::filesystem::path source_dir;

  friend bool operator==(const ResolvedAgentSkill&, const ResolvedAgentSkill&) = default;
};

// Looks every name up with resolve_skill_source_path, for the agent named
// `agent_label` (which must pass validate_filename, else that error). Empty
// names are skipped silently; a name with "/", "\\" or ".." is skipped with
// the warning "skipping skill with invalid name", a name no source holds
// with "skill not found in any source" (field `skill`). The result is
// sorted by name (stable: a name asked twice is there twice). Synchronous:
// it only asks whether candidates are directories.
std::expected<std::vector<ResolvedAgentSkill>, ExtensionError> materialize_skills_for_agent(
    const SkillPaths& paths, std::string_view agent_label, const std::vector<std::string>& names);

// Makes a symbolic link at `link` whose target text is `target`. The seam
// through which tests take symbolic links away; may throw, which counts as
// a job that could not complete.
using SymlinkMaker = std::function<std::error_code(const std::filesystem::path& target,
                                                   const std::filesystem::path& link)>;

// The operating system's symlink(2).
SymlinkMaker system_symlink_maker();

// Copies the tree `src` into `dst` (created with its parents; an existing
// directory is accepted), entry by entry in listing order: directories by
// this same procedure, regular files with their contents and permission
// bits, replacing existing files. A symbolic link is never descended
// through, so cycles end: a link to a directory is recreated as a link with
// the same target text, a link to a regular file is copied as that file,
// any other link (dangling, to a device, ...) is skipped with a warning,
// and so is a FIFO, socket or device, which is never opened. The first
// error ends the copy and is returned; what was copied stays.
//
// With `confine_to` (a path with every link resolved), a link whose target
// resolves outside it is skipped with the warning "skipping link that leads
// outside the skill", so that nothing from elsewhere on the machine is
// copied in; a kept link to a directory is recreated relative to its own
// place, so that the copy does not lead back into the source.
//
// Answers every entry it left out, in the order met, with its path
// relative to `src` and the reason: kSkippedOutsideLink, kSkippedOtherLink
// or kSkippedSpecialFile.
inline constexpr std::string_view kSkippedOutsideLink = "link leads outside the skill";
inline constexpr std::string_view kSkippedOtherLink =
    "link leads to neither a file nor a directory";
inline constexpr std::string_view kSkippedSpecialFile =
    "neither a file nor a directory (a FIFO, socket or device)";

struct SkippedEntry {
  std::filesystem::path path;
  std::string reason;
};
using CopyResult = std::expected<std::vector<SkippedEntry>, ExtensionError>;

base::Task<CopyResult> copy_dir_recursive(
    std::filesystem::path src, std::filesystem::path dst,
    std::optional<std::filesystem::path> confine_to = std::nullopt);

// Whether `inner` is `outer` or lies below it, comparing components of the
// two paths as given (make both absolute and resolved first).
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// `path` made absolute with every link of its existing part resolved (the
// part that does not exist is appended as written); the absolute, normal
// path when the links cannot be resolved (a loop).
std::filesystem::path resolved_path(const std::filesystem::path& path);

// A symbolic link at `dst` to `src`; when the link cannot be made, for any
// reason, the warning "create_symlink failed; falling back to
// copy_dir_recursive" and a copy_dir_recursive of `src` into `dst`, whose
// error is returned.
base::Task<std::expected<void, ExtensionError>> link_skill_or_fallback_copy(
    std::filesystem::path src, std::filesystem::path dst,
    SymlinkMaker make_link = system_symlink_maker());

// For each of `dirs` (relative to `workspace`, in order) creates the
// directory with its parents (a failure ends the whole call with that I/O
// error, later directories unvisited), then gives each skill an entry
// "<dir>/<name>" through link_skill_or_fallback_copy. An entry that exists
// (following links) is left alone and not counted; one that cannot be
// examined is skipped ("skipping skill link: failed to stat target"); one
// that cannot be made is skipped ("failed to link workspace skill"). Answers
// the number of entries made; 0 without touching the disk when `dirs` or
// `skills` is empty.
base::Task<std::expected<std::size_t, ExtensionError>> link_workspace_skills(
    std::filesystem::path workspace, std::vector<std::string> dirs,
    std::vector<ResolvedAgentSkill> skills, SymlinkMaker make_link = system_symlink_maker());

}  // namespace quroui::extension
