#include "quroui_extension/discovery.h"

#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_extension/compatibility.h"
#include "quroui_extension/manifest.h"
#include "quroui_runtime/file_io.h"
#include "quroui_runtime/node_runtime/semver.h"

namespace quroui::extension {

namespace fs = std::filesystem;
namespace semver = runtime::node_runtime;

namespace {

constexpr std::string_view kDiscoveryTarget = "quroui_extension::loader";

// An environment variable that is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The path as text, empty when its bytes are not UTF-8.
std::string utf8_path_or_empty(const fs::path& path) {
  const std::string& native = path.native();
  return base::is_valid_utf8(native) ? native : std::string();
}

std::string error_text(std::error_code error) { return common::os_error_text(error); }

}  // namespace

std::vector<ScanPath> resolve_scan_paths_for_data_dir(const fs::path& data_dir) {
  std::vector<ScanPath> out;
  std::set<std::string> listed;
  auto add = [&](fs::path path, ExtensionSource source) {
    if (listed.insert(path.native()).second) out.push_back({std::move(path), source});
  };
  if (auto env = utf8_env("QUROUI_EXTENSIONS_PATH")) {
    std::string_view rest = *env;
    while (true) {
      auto colon = rest.find(':');
      auto entry = rest.substr(0, colon);
      if (!entry.empty()) add(fs::path(std::string(entry)), ExtensionSource::Env);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const bool test_mode = utf8_env("QUROUI_E2E_TEST") == std::optional<std::string>("1");
  if (!test_mode) {
    add(data_dir / kExtensionsDirName, ExtensionSource::Local);
    std::error_code ec;
    fs::path canonical = fs::canonical(data_dir, ec);
    if (ec) canonical = data_dir;
    const std::string last = canonical.filename().native();
    if (last == kAppDataDirName && canonical.has_parent_path()) {
      add(canonical.parent_path() / kExtensionsDirName, ExtensionSource::AppData);
    }
  }
  return out;
}

fs::path resolve_install_target_dir_for_data_dir(const fs::path& data_dir) {
  auto scan = resolve_scan_paths_for_data_dir(data_dir);
  return scan.empty() ? data_dir / kExtensionsDirName : scan.front().path;
}

namespace {

// The extensions of one scan directory, in listing order, duplicates kept.
std::vector<LoadedExtension> load_directory(const ScanPath& scan) {
  std::vector<LoadedExtension> found;
  std::error_code ec;
  fs::directory_iterator it(scan.path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      base::log::warn(kDiscoveryTarget, "failed to read extensions directory",
                      {{"dir", scan.path.string()}, {"error", error_text(ec)}});
    }
    return found;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const fs::path& dir = it->path();
    auto parsed = [&]() -> std::expected<ExtensionManifest, ExtensionError> {
      auto bytes = runtime::read_text_file(dir / kManifestFileName);
      if (!bytes) return std::unexpected(ExtensionError::io(bytes.error().code));
      return parse_manifest_inner(*bytes, dir);
    }();
    if (!parsed) {
      base::log::warn(kDiscoveryTarget, "skipping extension with invalid manifest",
                      {{"dir", dir.string()}, {"error", parsed.error().message()}});
      continue;
    }
    LoadedExtension loaded;
    loaded.state.name = parsed->name;
    loaded.state.version = parsed->version;
    loaded.manifest = std::move(*parsed);
    loaded.directory = utf8_path_or_empty(dir);
    loaded.source = scan.source;
    base::log::debug(kDiscoveryTarget, "loaded extension",
                     {{"name", loaded.manifest.name}, {"dir", dir.string()}});
    found.push_back(std::move(loaded));
  }
  if (ec) {
    // A listing that breaks off midway keeps what was read before.
    base::log::warn(kDiscoveryTarget, "failed to read extensions directory",
                    {{"dir", scan.path.string()}, {"error", error_text(ec)}});
  }
  return found;
}

}  // namespace

std::vector<LoadedExtension> load_all(const std::vector<ScanPath>& scan_paths) {
  std::vector<LoadedExtension> out;
  std::unordered_set<std::string> taken;
  for (const auto& scan : scan_paths) {
    for (auto& extension : load_directory(scan)) {
      if (!taken.insert(extension.manifest.name).second) {
        base::log::debug(kDiscoveryTarget,
                         "skipping duplicate extension (higher-priority copy already loaded)",
                         {{"name", extension.manifest.name}, {"skipped_path", scan.path.string()}});
        continue;
      }
      out.push_back(std::move(extension));
    }
  }
  return out;
}

bool is_engine_compatible(const LoadedExtension& extension, const semver::SemanticVersion& host) {
  const auto& engine = extension.manifest.engine;
  if (!engine || !engine->quroui) return true;
  const std::string& required = *engine->quroui;
  auto requirement = semver::parse_version_requirement(required);
  if (!requirement) {
    base::log::warn(kDiscoveryTarget,
                    "extension filtered out: invalid engine.quroui version requirement",
                    {{"name", extension.manifest.name},
                     {"required", required},
                     {"error", requirement.error()}});
    return false;
  }
  if (semver::matches(*requirement, host)) return true;
  base::log::warn(kDiscoveryTarget, "extension filtered out: engine.quroui incompatible",
                  {{"name", extension.manifest.name},
                   {"required", required},
                   {"actual", semver::to_string(host)}});
  return false;
}

bool is_api_version_compatible(const LoadedExtension& extension) {
  const auto& declared = extension.manifest.api_version;
  if (!declared) return true;
  switch (check_api_version(*declared)) {
    case ApiVersionVerdict::Compatible:
      return true;
    case ApiVersionVerdict::Invalid:
      base::log::warn(kDiscoveryTarget, "extension filtered out: invalid apiVersion",
                      {{"name", extension.manifest.name}, {"api_version", *declared}});
      return false;
    case ApiVersionVerdict::Incompatible:
      break;
  }
  base::log::warn(kDiscoveryTarget, "extension filtered out: apiVersion incompatible",
                  {{"name", extension.manifest.name},
                   {"declared", semver::to_string(*semver::parse_semantic_version(*declared))},
                   {"supported", std::string(kSupportedApiVersion)}});
  return false;
}

std::vector<LoadedExtension> filter_by_engine_compatibility(std::vector<LoadedExtension> extensions,
                                                            std::string_view host_version) {
  auto host = semver::parse_semantic_version(host_version);
  if (!host) {
    base::log::warn(kDiscoveryTarget, "invalid app version — skipping engine compatibility filter",
                    {{"app_version", std::string(host_version)}});
    return extensions;
  }
  std::vector<LoadedExtension> kept;
  for (auto& extension : extensions) {
    if (is_engine_compatible(extension, *host) && is_api_version_compatible(extension)) {
      kept.push_back(std::move(extension));
    }
  }
  return kept;
}

}  // namespace quroui::extension
