// The extension registry: the one in-memory home of the loaded extensions,
// their run-time states and the contributions of the enabled ones.
//
//   ExtensionRegistry registry(store, event_bus, app_version);
//   auto ok = co_await registry.initialize_with_scan_paths(scan_paths);
//   auto agents = co_await registry.get_agents();      // a copy
//   co_await registry.disable_extension("demo", std::nullopt);
//
// Copies share one content, state store and event bus. The content sits
// behind one asynchronous read-write lock: queries copy out under the read
// lock; initialization and hot reload take the write lock only for their
// final swap; enable and disable hold it while they flip the flag and
// re-resolve the contributions. No registry lock is held while a hook runs,
// while the state store is called, or while an event is published.
//
// Enable, disable and hot reload are in addition serialized by one
// operation mutex held for their whole run, so a reload cannot overwrite an
// enable or disable that lands while its hooks run, and two reloads never
// run the same hook twice at once. Queries never wait for it.
//
// Events: "extensions.state-changed" {"enabled","name"} after an enable or
// disable that changed something; "extensions.lifecycle"
// {"event","extension_name","timestamp"} with EXTENSION_ACTIVATED once per
// enabled extension of an activation pass, and REGISTRY_RELOADED ("registry")
// at the end of a hot reload.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/rw_lock.h"
#include "base/task.h"
#include "quroui_extension/contributions.h"
#include "quroui_extension/discovery.h"
#include "quroui_extension/error.h"
#include "quroui_extension/lifecycle.h"
#include "quroui_extension/state_store.h"

namespace quroui::realtime {
class EventBroadcaster;
}

namespace quroui::extension {

struct ExtensionSummary {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  bool enabled = true;
  ExtensionSource source = ExtensionSource::Local;
};
constexpr auto json_record(base::Tag<ExtensionSummary>) {
  using R = ExtensionSummary;
  return base::record<R>("ExtensionSummaryResponse", base::field("name", &R::name),
                         base::field("version", &R::version),
                         base::optional("display_name", &R::display_name),
                         base::optional("description", &R::description),
                         base::field("enabled", &R::enabled), base::field("source", &R::source));
}

enum class ExtensionSystemEvent {
  ExtensionActivated,
  ExtensionDeactivated,
  ExtensionInstalled,
  ExtensionUninstalled,
  RegistryReloaded,
  StatesPersisted,
};
constexpr auto json_enum(base::Tag<ExtensionSystemEvent>) {
  using E = ExtensionSystemEvent;
  return base::enumeration<E>("ExtensionSystemEvent",
                              {{E::ExtensionActivated, "EXTENSION_ACTIVATED"},
                               {E::ExtensionDeactivated, "EXTENSION_DEACTIVATED"},
                               {E::ExtensionInstalled, "EXTENSION_INSTALLED"},
                               {E::ExtensionUninstalled, "EXTENSION_UNINSTALLED"},
                               {E::RegistryReloaded, "REGISTRY_RELOADED"},
                               {E::StatesPersisted, "STATES_PERSISTED"}});
}

struct ExtensionLifecyclePayload {
  std::string extension_name;
  ExtensionSystemEvent event = ExtensionSystemEvent::ExtensionActivated;
  std::int64_t timestamp = 0;
  std::optional<base::Json> data;
};
constexpr auto json_record(base::Tag<ExtensionLifecyclePayload>) {
  using R = ExtensionLifecyclePayload;
  return base::record<R>("ExtensionLifecyclePayload",
                         base::field("extension_name", &R::extension_name),
                         base::field("event", &R::event), base::field("timestamp", &R::timestamp),
                         base::optional("data", &R::data));
}

inline constexpr std::string_view kStateChangedEvent = "extensions.state-changed";
inline constexpr std::string_view kLifecycleEvent = "extensions.lifecycle";

struct RegistryInner {
  std::vector<LoadedExtension> extensions;  // load order, disabled ones too
  ResolvedContributions contributions;      // of the enabled ones
  std::vector<ScanPath> scan_paths;         // of the last successful initialization
};

// --- supporting functions ------------------------------------------------------

ExtensionSummary to_summary(const LoadedExtension& extension);
ExtensionStates build_state_map(const std::vector<LoadedExtension>& extensions);
// Copies enabled, installed_at and activated_at of the stored entry of each
// extension's manifest name; the list's order stays.
std::vector<LoadedExtension> merge_persisted_states(std::vector<LoadedExtension> extensions,
                                                    const ExtensionStates& stored);

class ExtensionRegistry {
 public:
  // An empty registry; reads no file.
  ExtensionRegistry(std::shared_ptr<ExtensionStateStore> state_store,
                    std::shared_ptr<realtime::EventBroadcaster> event_bus, std::string app_version,
                    HookLimits hook_limits = {});

  // Loads, merges the stored states, runs the activation pass, resolves the
  // contributions, hands the states back to the store and swaps the result
  // in. Fails only when the state file cannot be read; the registry then
  // stays empty, and later hot reloads only warn (so they cannot replace the
  // unreadable file by an empty one).
  base::Task<std::expected<void, ExtensionError>> initialize_with_scan_paths(
      std::vector<ScanPath> scan_paths);

  // The same in two steps, so that the server's start-up can run it after
  // its first answers: begin_initialization takes the registry's write lock,
  // from which moment every reader (a list, an enable, the contributions)
  // waits; finish_initialization, given that lock, does all of the above
  // and releases it, so that the readers see the initialized registry.
  using InitializationLock = base::AsyncRwLock<RegistryInner>::WriteGuard;
  base::Task<InitializationLock> begin_initialization();
  base::Task<std::expected<void, ExtensionError>> finish_initialization(
      InitializationLock lock, std::vector<ScanPath> scan_paths);

  base::Task<std::vector<ExtensionSummary>> get_loaded_extensions() const;
  base::Task<std::optional<LoadedExtension>> get_extension_by_name(std::string name) const;
  base::Task<std::vector<ResolvedAgent>> get_agents() const;
  base::Task<std::vector<ResolvedAcpAdapter>> get_acp_adapters() const;
  base::Task<std::vector<ResolvedMcpServer>> get_mcp_servers() const;
  base::Task<std::vector<ResolvedAssistant>> get_assistants() const;
  base::Task<std::vector<ResolvedSkill>> get_skills() const;
  base::Task<std::vector<ResolvedTheme>> get_themes() const;
  base::Task<std::vector<ResolvedChannelPlugin>> get_channel_plugins() const;
  base::Task<std::vector<WebuiContribution>> get_webui() const;
  base::Task<std::vector<ResolvedSettingsTab>> get_settings_tabs() const;
  // The translation files are read under the read lock.
  base::Task<I18nMap> get_i18n_for_locale(std::string locale) const;

  // NotFound (the name) when no loaded extension has the name; success, with
  // nothing stored or sent, when it already has the asked state. No hook.
  base::Task<std::expected<void, ExtensionError>> enable_extension(std::string name);
  base::Task<std::expected<void, ExtensionError>> disable_extension(
      std::string name, std::optional<std::string> reason);

  // onDeactivate of every enabled extension, a fresh load of the scan paths,
  // the stored states, the activation pass and one swap. Never fails.
  base::Task<void> hot_reload();

  void broadcast_state_changed(std::string_view name, bool enabled) const;
  void broadcast_lifecycle_event(std::string_view name, ExtensionSystemEvent event,
                                 std::optional<base::Json> data) const;

  const std::shared_ptr<ExtensionStateStore>& state_store() const { return state_store_; }
  const std::shared_ptr<realtime::EventBroadcaster>& event_bus() const { return event_bus_; }

  struct Shared;

 private:
  base::Task<void> run_activation_hooks(std::vector<LoadedExtension>& extensions,
                                        const ExtensionStates& stored) const;
  base::Task<std::expected<void, ExtensionError>> set_enabled(std::string name, bool enabled,
                                                              std::optional<std::string> reason);

  std::string app_version_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ExtensionStateStore> state_store_;
  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  HookLimits hook_limits_;
};

}  // namespace quroui::extension
