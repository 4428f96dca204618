// Finding installed extensions on disk and keeping those this host can run.
//
//   auto scan = resolve_scan_paths_for_data_dir(data_dir);
//   auto loaded = filter_by_engine_compatibility(load_all(scan), app_version);
//
// Nothing here fails: a directory that cannot be listed, a manifest that
// does not parse, a requirement this host does not meet is one log line and
// the extension is skipped. Everything is synchronous and shares no state.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "quroui_extension/manifest_types.h"
#include "quroui_extension/state_file.h"

namespace quroui::runtime::node_runtime {
struct SemanticVersion;
}

namespace quroui::extension {

// The sub-directory of a data directory that holds extensions.
inline constexpr std::string_view kExtensionsDirName = "extensions";
// A data directory of exactly this name also scans `<parent>/extensions`.
inline constexpr std::string_view kAppDataDirName = "quroui";

struct ScanPath {
  std::filesystem::path path;
  ExtensionSource source = ExtensionSource::Local;
  friend bool operator==(const ScanPath&, const ScanPath&) = default;
};

struct LoadedExtension {
  ExtensionState state;
  ExtensionManifest manifest;
  // The extension directory as text; empty when the path is not UTF-8.
  std::string directory;
  ExtensionSource source = ExtensionSource::Local;
};

// In priority order: every non-empty entry of QUROUI_EXTENSIONS_PATH
// (colon-separated, unchanged, source env); then, unless QUROUI_E2E_TEST is
// exactly "1", `<data_dir>/extensions` (local) and, when the canonical data
// directory is named "quroui", `<parent>/extensions` (appdata). A path
// already listed byte for byte keeps its first source.
std::vector<ScanPath> resolve_scan_paths_for_data_dir(const std::filesystem::path& data_dir);

// Where the hub installs: the first scan path, else `<data_dir>/extensions`.
std::filesystem::path resolve_install_target_dir_for_data_dir(
    const std::filesystem::path& data_dir);

// Every sub-directory (links followed) of every scan path whose manifest
// parses, in scan order and then the system's listing order. The first copy
// of a name wins; within one scan directory duplicates are judged after the
// whole directory was read.
std::vector<LoadedExtension> load_all(const std::vector<ScanPath>& scan_paths);

// The host-version requirement (engine.quroui) against `host`; logs the
// reason when it answers false.
bool is_engine_compatible(const LoadedExtension& extension,
                          const runtime::node_runtime::SemanticVersion& host);
// The declared api_version against the supported 1.0.0; logs the reason
// when it answers false.
bool is_api_version_compatible(const LoadedExtension& extension);

// The extensions passing both checks, in input order, each dropped one
// logging exactly one reason. A host version that is no semantic version
// ("dev") logs one warning and filters nothing.
std::vector<LoadedExtension> filter_by_engine_compatibility(std::vector<LoadedExtension> extensions,
                                                            std::string_view host_version);

}  // namespace quroui::extension
