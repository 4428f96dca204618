// The local hub: a catalogue ("index.json" in the install directory) of
// extensions whose directories are placed beside it from outside, and the
// install, update and uninstall operations over it.
//
//   HubInstaller installer(HubIndexManager(install_dir, registry), registry);
//   auto outcome = co_await installer.install("demo");   // never throws
//
// Nothing is downloaded: installing verifies the directory already under
// the install directory and hot-reloads the registry; it succeeds only when
// the reloaded registry holds the extension from that directory. Every
// failure is an outcome with `success` false and a "hub.state-changed"
// event "failed" carrying the same text. The catalogue is read afresh on
// each call; any fault in it reads as an empty catalogue.
//
// One hub mutex (taken before the registry's own) is held by each
// operation for its whole run, so two operations never interleave their
// file steps and reloads. File work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/record.h"
#include "base/task.h"
#include "quroui_extension/registry.h"

namespace base {
class AsyncMutex;
}

namespace quroui::extension {

struct HubIndexEntry {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  std::optional<std::string> download_url;  // carried, never used
};
constexpr auto json_record(base::Tag<HubIndexEntry>) {
  using R = HubIndexEntry;
  return base::record<R>(
      "HubIndexEntry", base::field("name", &R::name), base::field("version", &R::version),
      base::optional("display_name", &R::display_name),
      base::optional("description", &R::description), base::optional("author", &R::author),
      base::optional("icon", &R::icon), base::with_default("tags", &R::tags),
      base::with_default("bundled", &R::bundled), base::optional("download_url", &R::download_url));
}

struct HubIndexFile {
  std::uint32_t schema_version = 1;
  std::vector<HubIndexEntry> extensions;
};
constexpr auto json_record(base::Tag<HubIndexFile>) {
  using R = HubIndexFile;
  return base::record<R>("HubIndexFile", base::with_default("schema_version", &R::schema_version),
                         base::with_default("extensions", &R::extensions));
}

// The entries of a catalogue text; nothing when any part of it is faulty.
std::optional<HubIndexFile> parse_hub_index(std::string_view text);

enum class HubExtensionStatus {
  NotInstalled,
  Installed,
  UpdateAvailable,
  Installing,
  InstallFailed
};
constexpr auto json_enum(base::Tag<HubExtensionStatus>) {
  using E = HubExtensionStatus;
  return base::enumeration<E>("HubExtensionStatus", {{E::NotInstalled, "not_installed"},
                                                     {E::Installed, "installed"},
                                                     {E::UpdateAvailable, "update_available"},
                                                     {E::Installing, "installing"},
                                                     {E::InstallFailed, "install_failed"}});
}

struct HubExtensionWithStatus {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  HubExtensionStatus status = HubExtensionStatus::NotInstalled;
};
constexpr auto json_record(base::Tag<HubExtensionWithStatus>) {
  using R = HubExtensionWithStatus;
  return base::record<R>(
      "HubExtensionListItem", base::field("name", &R::name), base::field("version", &R::version),
      base::optional("display_name", &R::display_name),
      base::optional("description", &R::description), base::optional("author", &R::author),
      base::optional("icon", &R::icon), base::with_default("tags", &R::tags, base::kOmitIfEmpty),
      base::field("bundled", &R::bundled), base::field("status", &R::status));
}

struct HubUpdateInfo {
  std::string name;
  std::string current_version;
  std::string latest_version;
  friend bool operator==(const HubUpdateInfo&, const HubUpdateInfo&) = default;
};
constexpr auto json_record(base::Tag<HubUpdateInfo>) {
  using R = HubUpdateInfo;
  return base::record<R>("HubUpdateInfo", base::field("name", &R::name),
                         base::field("current_version", &R::current_version),
                         base::field("latest_version", &R::latest_version));
}

struct HubOperationResponse {
  bool success = true;
  std::optional<std::string> msg;
};
constexpr auto json_record(base::Tag<HubOperationResponse>) {
  using R = HubOperationResponse;
  return base::record<R>("HubOperationResponse", base::field("success", &R::success),
                         base::optional("msg", &R::msg));
}

// The entry against the loaded extensions (name to version): bundled is
// installed; absent is not installed; a strictly newer catalogue version is
// an update; anything else (also a version that does not parse) installed.
HubExtensionStatus resolve_status(const HubIndexEntry& entry,
                                  const std::map<std::string, std::string>& loaded);

// Not empty, not ".", no "/" or "\", no ".." anywhere; else "Invalid
// extension name: '<name>'".
std::expected<void, std::string> validate_hub_name(std::string_view name);

class HubIndexManager {
 public:
  HubIndexManager(std::filesystem::path install_dir, ExtensionRegistry registry);

  const std::filesystem::path& install_dir() const { return install_dir_; }
  // The catalogue's entries in file order (on the blocking pool).
  base::Task<std::vector<HubIndexEntry>> load_index_entries() const;
  base::Task<std::optional<HubIndexEntry>> get_extension(std::string name) const;
  base::Task<std::vector<HubExtensionWithStatus>> load_index() const;

 private:
  std::filesystem::path install_dir_;
  ExtensionRegistry registry_;
};

class HubInstaller {
 public:
  HubInstaller(HubIndexManager index, ExtensionRegistry registry);

  base::Task<HubOperationResponse> install(std::string name);
  base::Task<HubOperationResponse> retry_install(std::string name);
  base::Task<HubOperationResponse> update(std::string name);
  base::Task<HubOperationResponse> uninstall(std::string name);
  base::Task<std::vector<HubUpdateInfo>> check_updates();

  // The manifest of `dir` read and validated (no "$file:" expansion) and its
  // contributions resolved once and dropped. Synchronous file work.
  static std::expected<void, ExtensionError> verify_installation(const std::filesystem::path& dir);

  void broadcast_state_changed(std::string_view name, std::string_view status,
                               std::optional<std::string> error) const;

 private:
  base::Task<HubOperationResponse> install_or_update(std::string name, bool update);
  HubOperationResponse fail(std::string_view name, std::string message) const;

  HubIndexManager index_;
  ExtensionRegistry registry_;
  std::shared_ptr<base::AsyncMutex> mutex_;
};

struct HubRouterState {
  HubIndexManager index_manager;
  HubInstaller installer;
};

// The six /api/hub routes; operation failures answer 200 inside the data.
base::http::Router hub_routes(HubRouterState state);

}  // namespace quroui::extension
