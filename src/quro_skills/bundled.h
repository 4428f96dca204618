// Skills compiled into the engine: a process-wide registry of static
// definitions (empty unless something adds one; nothing in the engine does)
// and the extraction of their supporting files.
//
// Files are written once per process below one directory the process
// creates exclusively (mkdtemp, mode 0700) in the system temporary
// directory, named "qurors-bundled-skills-<pid>-XXXXXX": a directory that
// someone else created or linked in advance is never written into. Each
// skill gets "<that directory>/<name>"; its subdirectories are created 0700
// and its files exclusively, without following a final link, 0600. A later
// `prepare_bundled_skills` in the same process reuses a skill's directory
// from the first successful extraction instead of writing again.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quro_skills/types.h"

namespace quro::skills {

// One compiled-in skill; its texts live as long as the process.
struct BundledSkillDefinition {
  std::string_view name;
  std::string_view description;
  std::optional<std::string_view> when_to_use;
  std::optional<std::string_view> argument_hint;
  std::optional<std::string_view> model;
  // "fork" (exactly) runs the skill as a forked sub-agent.
  std::optional<std::string_view> context;
  std::optional<std::string_view> agent;
  std::vector<std::string_view> allowed_tools;
  // (path relative to the skill's directory, content), written by extraction.
  std::vector<std::pair<std::string_view, std::string_view>> files;
  std::string_view content;
  bool hide_from_slash_command_tool = false;
  bool user_invocable = true;
};

// The process-wide list of definitions. The lock is held only while
// definitions are added, turned into records or copied out.
class BundledSkillRegistry {
 public:
  void add(BundledSkillDefinition definition);
  std::vector<SkillMetadata> skills() const;
  // Each definition's name and files, in registry order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> files()
      const;

 private:
  mutable std::mutex mu_;
  std::vector<BundledSkillDefinition> definitions_;
};

BundledSkillRegistry& registry();

SkillMetadata definition_to_metadata(const BundledSkillDefinition& definition);

// One record per definition, in registry order, without `skill_dir`.
std::vector<SkillMetadata> get_bundled_skills();

// The skill's extraction directory, once this process has created its
// extraction root; nothing before (nothing is created here).
std::optional<std::filesystem::path> get_bundled_skill_extract_dir(std::string_view name);

// `dir` joined with `relative`; refuses an absolute path ("bundled skill file
// path must be relative: {}") and any ".." component ("bundled skill file
// path escapes skill dir: {}").
std::expected<std::filesystem::path, std::string> resolve_skill_file_path(
    const std::filesystem::path& dir, const std::filesystem::path& relative);

// The compiled-in records, with `skill_dir` set for every definition whose
// files were extracted (now or earlier in this process). A failed
// extraction logs "failed to extract bundled skill" (fields skill, path,
// error) and leaves that record without `skill_dir`. No definition with
// files: nothing is created.
base::Task<std::vector<SkillMetadata>> prepare_bundled_skills();

}  // namespace quro::skills
