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
#include "quroui_extension/hub_index.h"
#include "quroui_extension/registry.h"

namespace base {
class AsyncMutex;
}

namespace quroui::extension {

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
  // The name the extension in `dir` loads under (its manifest's), once
  // its manifest reads and validates.
  static std::expected<std::string, ExtensionError> verify_installation(
      const std::filesystem::path& dir);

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
