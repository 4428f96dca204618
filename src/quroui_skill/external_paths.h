// The custom external skill paths: named locations the user adds to look
// for skills in, kept in memory and in "custom-skill-paths.json" (a
// pretty-printed array of {"name","path"}). The path is the key: adding a
// listed path renames it in place.
//
// Every change is saved while the write lock is held, through an atomic
// replace that leaves the file 0600 whatever the umask. A file that could not be read or parsed at
// start is kept aside as "custom-skill-paths.json.corrupt-<ms>" before the first save replaces it.
// Log target: "quroui_extension::external_paths".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rw_lock.h"
#include "base/task.h"
#include "quroui_extension/error.h"

namespace quroui::skill {

// The file's name in the data directory.
inline constexpr std::string_view kExternalPathsFileName = "custom-skill-paths.json";

struct NamedPath {
  std::string name;
  std::string path;

  friend bool operator==(const NamedPath&, const NamedPath&) = default;
};

// The list a file holds; `damaged` when it existed but could not be read
// or parsed (the list is then empty).
struct LoadedExternalPaths {
  std::vector<NamedPath> paths;
  bool damaged = false;
};

// Reads `file`; never fails (a missing file is an empty list, silently).
LoadedExternalPaths load_external_paths_file(const std::filesystem::path& file);

// The file's text for `paths`: "[]" when empty, else two-space indented,
// no final line end.
std::string external_paths_file_text(const std::vector<NamedPath>& paths);

class ExternalPathsManager {
 public:
  // Loads `file` (on the blocking pool). Never fails.
  static base::Task<std::shared_ptr<ExternalPathsManager>> create(std::filesystem::path file);

  // Adds {name, path}, or renames the entry of `path`, then saves.
  base::Task<std::expected<void, extension::ExtensionError>> add_custom_external_path(
      std::string name, std::string path);
  // Removes every entry of `path`; saves only when one was removed.
  base::Task<std::expected<void, extension::ExtensionError>> remove_custom_external_path(
      std::string path);
  // The list in insertion order.
  base::Task<std::vector<NamedPath>> get_custom_external_paths();

  ExternalPathsManager(std::filesystem::path file, LoadedExternalPaths loaded);

 private:
  struct State {
    std::vector<NamedPath> paths;
    // The file on disk is damaged and not yet kept aside.
    bool damaged = false;
  };
  base::Task<std::expected<void, extension::ExtensionError>> save_locked(State& state);

  const std::filesystem::path file_;
  base::AsyncRwLock<State> state_;
};

}  // namespace quroui::skill
