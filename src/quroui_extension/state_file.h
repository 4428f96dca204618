// The persisted extension states: which extensions are enabled, which count
// as installed and which version each state belongs to, kept in one JSON
// file ("extension-states.json" in the data directory unless
// QUROUI_EXTENSION_STATES_FILE names another):
//
//   {
//     "version": 1,
//     "extensions": {
//       "demo": {
//         "enabled": false,
//         "installed": true,
//         "lastVersion": "1.0.0"
//       }
//     }
//   }
//
// Reading and writing here are plain synchronous file work; the store in
// state_store.h runs them off the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_extension/skill_store.h"

namespace quroui::extension {

// The mutable state of one extension.
struct ExtensionState {
  // Milliseconds since the Unix epoch once the extension counts as
  // installed; a state read back from the file only knows that it is, and
  // holds 0.
  std::optional<std::int64_t> installed_at;
  // Time of the last activation or enable; never persisted.
  std::optional<std::int64_t> activated_at;
  std::string name;
  // The extension version this state belongs to; empty when unknown.
  std::string version;
  bool enabled = true;

  friend bool operator==(const ExtensionState&, const ExtensionState&) = default;
};

// By extension name (byte order).
using ExtensionStates = std::map<std::string, ExtensionState>;

// QUROUI_EXTENSION_STATES_FILE (invalid UTF-8 replaced, white space trimmed)
// when that leaves something, else "<data_dir>/extension-states.json".
std::filesystem::path resolve_state_file_path(const std::filesystem::path& data_dir);

// Reads the file's text. "version" must be 1 and each entry needs
// "enabled"; unknown keys are ignored, a known key given twice in one object
// is refused, an extension name given twice keeps its last entry. "installed"
// true reads as installed_at 0; "lastVersion" null or missing as the empty
// version. `path` only names the file in error texts: a version other than 1
// is "State persistence failed: unsupported extension state file version 2
// at <path>"; malformed content is a StatePersistence error with the JSON
// reader's text and where it failed.
std::expected<ExtensionStates, ExtensionError> parse_extension_states(
    std::string_view text, const std::filesystem::path& path);

// The file's text for `states`: the layout above, two-space indentation,
// entries by name, every entry key written (null where there is no value),
// "extensions": {} when empty, no line break at the end. activated_at is
// left out; "installed" is true or null, never false.
std::string format_extension_states(const ExtensionStates& states);

// Where a write goes before it is renamed over `path`: the extension
// replaced by "json.tmp" ("extension-states.json.tmp", "states.dat" ->
// "states.json.tmp"), or ".json.tmp" appended to a name without one.
std::filesystem::path state_temp_path(const std::filesystem::path& path);

// Reads and parses the file at `path`. A missing file is an empty map (with
// a debug line); any other read failure is the I/O error, logged as a
// warning "failed to read state file".
std::expected<ExtensionStates, ExtensionError> load_states_from_file(
    const std::filesystem::path& path);

// Writes `states` to state_temp_path(path) (mode 0600 whatever the umask),
// flushed to stable storage, then renames it over `path`, so the file always
// holds either its previous content or the whole new one, also after a
// crash. A missing parent directory is created first. Every failure is the
// I/O error; a temporary file left by a failed step stays where it is.
std::expected<void, ExtensionError> save_states_to_file(const std::filesystem::path& path,
                                                        const ExtensionStates& states);

}  // namespace quroui::extension
