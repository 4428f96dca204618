// The managed-resources mode and the managed resources shipped beside the
// executable.
//
// In mode Bundled the Node runtime and the ACP tools must come from the
// shipped copy ("managed-resources" beside the executable, or the folder
// named by QUROUI_BUNDLED_MANAGED_RESOURCES); in mode Download the shipped
// copy is never consulted and everything is installed into the runtime
// cache. `materialize_directory` is the one routine that copies a shipped
// directory into the cache, and the packaging command uses it to write the
// managed resources.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_runtime/io_error.h"

namespace quroui::runtime {

enum class ManagedResourcesMode {
  Bundled = 0,   // "bundled": runtimes and tools must come from the shipped copy
  Download = 1,  // "download": never look at the shipped copy; install into the cache
};

// The command-line value of a mode ("bundled", "download").
std::string_view managed_resources_mode_name(ManagedResourcesMode mode);
// The mode of a command-line value, compared exactly; nothing for any other
// text.
std::optional<ManagedResourcesMode> parse_managed_resources_mode(std::string_view text);

// Replaces the process's current mode (Download until the first call).
void set_managed_resources_mode(ManagedResourcesMode mode);
ManagedResourcesMode managed_resources_mode();
// True exactly when the current mode is Bundled.
bool requires_bundled_resources();

// One shipped resource directory that may be activated.
struct ManagedResourceSource {
  std::filesystem::path path;
  friend bool operator==(const ManagedResourceSource&, const ManagedResourceSource&) = default;
};

// Where the shipped managed resources would be, not tested for existence:
// QUROUI_BUNDLED_MANAGED_RESOURCES when set and not empty (unchanged), else
// `managed_resources_beside` the running executable (/proc/self/exe).
// Nothing when the executable's path cannot be resolved.
std::optional<std::filesystem::path> bundled_root();
// The same value as `bundled_root`.
std::optional<std::filesystem::path> bundled_root_candidate();

// "managed-resources" in the folder of `executable` after every link on the
// way is resolved (an executable reached through a link finds the resources
// beside the link's target). Nothing when the path cannot be resolved.
std::optional<std::filesystem::path> managed_resources_beside(
    const std::filesystem::path& executable);

// The usable shipped roots under the current mode: empty in mode Download;
// in mode Bundled the `bundled_root` when it is a directory (links
// followed). Never fails; an unusable location gives the empty list.
std::vector<ManagedResourceSource> resource_roots();

// For each of `resource_roots`, its node/`directory_name` when that is a
// directory.
std::vector<ManagedResourceSource> node_sources(std::string_view directory_name);

// Makes `target` an exact copy of the directory `source`:
//  - `source` not a directory (links followed): an error of kind
//    no_such_file_or_directory, "managed resource source missing: <source>",
//    and `target` untouched;
//  - `target` naming `source` (the same components, or the same place once
//    links are resolved): success, nothing changed;
//  - otherwise whatever is at `target` is removed, then the tree is copied:
//    directories and regular files keep their permission bits, symbolic
//    links are recreated with the same target text (a relative link stays
//    relative), and nothing is followed: a link inside the tree is copied as
//    a link, and a link at `target` is removed, not its target.
// The first failure ends the copy and is returned with the system's text;
// what was copied stays, and the next successful call replaces it. A
// special file (fifo, socket, device) in the tree is refused. No locking:
// callers serialise copies into one target.
std::expected<void, IoError> materialize_directory(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

// Copies `runtime_root` to `bundle_root`/node/`directory_name` with
// `materialize_directory` and returns that path, or the copy's error.
std::expected<std::filesystem::path, IoError> export_node_runtime_to_root(
    const std::filesystem::path& bundle_root, const std::filesystem::path& runtime_root,
    std::string_view directory_name);

}  // namespace quroui::runtime
