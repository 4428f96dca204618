// Bringing skills in and handing them out: a copy import of one skill, a
// link import of a skill or of every skill of a parent directory, a copy
// import of every skill inside a zip archive, and an export as a symbolic
// link into another tool's skill folder. Imported skills are named by their
// front matter (read_skill_info), and every name passes validate_filename
// before it becomes a path.
//
// Safety rules beyond the plain operations (paths compared with every link
// resolved):
// - an import never deletes its own source: a copy whose source is its
//   target, lies inside it or holds the library is refused ("Cannot copy a
//   skill onto itself: ...", "Source contains the skill library: ..."); a
//   link import whose source is the skill's folder in the library, or
//   whose path leads through the link it would replace, is refused ("Source
//   is the skill's own folder/entry in the library: ..."); a parent
//   directory is checked skill by skill before the first link is made. A
//   link import onto a link that already leads to the same folder leaves it;
// - nothing of the library is removed before the new entry is complete: a
//   copy is made aside in ".import-tmp" and a link made there, then renamed
//   into place; a copy onto a real folder of that name adds its files to it;
// - a copy keeps out every link that leads outside the skill's folder, and
//   every link to neither a file nor a directory, and answers each one;
// - an export replaces only a link or a file at the link path (renaming a
//   new link over it); a real directory there is refused and left as it is,
//   as is a link path that is the skill itself or lies inside it;
// - an archive may hold at most 10,000 entries and 1 GiB of uncompressed
//   data (declared and as read); beyond, "Invalid zip archive: archive too
//   large". Entries with "..", a root, a backslash, or stored as symbolic
//   links fail the whole import; encrypted entries are refused. The
//   staging directory ("<user skills>/.import-tmp/skills-<pid>-<ns>") is
//   removed in every case;
// - an archive's names are read as UTF-8 whatever the server's locale
//   (runtime::Utf8ArchiveNames); a name the archive marks as UTF-8 that is
//   not fails the import ("Invalid zip archive: an entry name is not valid
//   UTF-8"). A file with an executable bit in the archive stays
//   executable (the user's alone, as every file of the library); no other
//   bit of its mode is taken. Socket and device entries are left out and answered
//   (the zip reader takes a FIFO entry for a file: Info-Zip marks so a file
//   it read from a pipe), as are the FIFOs, sockets and devices of a copied
//   folder, which are never opened.
//
// Log target: "quroui_extension::skill_service".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_extension/error.h"
#include "quroui_extension/skill_store.h"

namespace quroui::skill {

inline constexpr std::size_t kZipMaxEntries = 10'000;
inline constexpr std::uint64_t kZipMaxUncompressedBytes = std::uint64_t{1} << 30;

using SkillImportResult = std::expected<std::string, extension::ExtensionError>;

// A skill copied in, and the entries of its folder the copy left out.
struct CopiedSkill {
  std::string name;
  std::vector<extension::SkippedEntry> skipped;
};
using SkillCopyResult = std::expected<CopiedSkill, extension::ExtensionError>;

// The skills an import brought in (sorted, without duplicates), and the
// entries it left out, each by its path in the archive or folder.
struct ImportedSkills {
  std::vector<std::string> names;
  std::vector<extension::SkippedEntry> skipped;
};
using SkillsImportResult = std::expected<ImportedSkills, extension::ExtensionError>;

// Copies the skill at `source` into "<user skills>/<name>".
base::Task<SkillCopyResult> import_skill(extension::SkillPaths paths, std::filesystem::path source);
// Links "<user skills>/<name>" to `source` (as given), replacing what was
// there; its name.
base::Task<SkillImportResult> import_skill_with_symlink(extension::SkillPaths paths,
                                                        std::filesystem::path source);
// A ".zip" (any case) is copied in skill by skill; a skill directory or its
// SKILL.md is linked; a parent directory has each of its skills linked.
// Only an archive leaves entries out.
base::Task<SkillsImportResult> import_skills_with_symlink(extension::SkillPaths paths,
                                                          std::filesystem::path source);
base::Task<SkillsImportResult> import_skills_from_zip(extension::SkillPaths paths,
                                                      std::filesystem::path archive);
// A symbolic link "<target_dir>/<final component of skill_path>" to
// `skill_path`.
base::Task<std::expected<void, extension::ExtensionError>> export_skill_with_symlink(
    std::filesystem::path skill_path, std::filesystem::path target_dir);

// Extracts the zip `archive` below `destination` (blocking); the entries it
// left out (sockets, devices), by their paths in the archive. Files
// written before a failure stay.
std::expected<std::vector<extension::SkippedEntry>, extension::ExtensionError> extract_zip_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination);

// A SKILL.md file stands for its directory; anything else is unchanged.
std::expected<std::filesystem::path, extension::ExtensionError> normalize_import_source_path(
    const std::filesystem::path& source);

// The skill directories at or below `root` (a skill directory's own
// subdirectories are not searched), sorted by path. A missing root is none.
std::expected<std::vector<std::filesystem::path>, extension::ExtensionError>
collect_skill_dirs_recursive(const std::filesystem::path& root);

}  // namespace quroui::skill
