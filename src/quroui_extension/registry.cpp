#include "quroui_extension/registry.h"

#include <atomic>

#include "base/async_mutex.h"
#include "base/blocking.h"
#include "base/logging.h"
#include "base/rw_lock.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/timestamp.h"
#include "quroui_extension/dependencies.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::extension {

namespace {
constexpr std::string_view kRegistryTarget = "quroui_extension::registry";
using RegistryLoad = std::pair<std::vector<LoadedExtension>, DependencyValidationResult>;
}  // namespace

struct ExtensionRegistry::Shared {
  base::AsyncRwLock<RegistryInner> inner;
  // Held by enable, disable and hot reload for their whole run.
  base::AsyncMutex operations;
  // Set once an initialization failed: the registry holds no scan paths,
  // and a reload would replace the unreadable state file by an empty map.
  std::atomic<bool> initialization_failed{false};
};

ExtensionSummary to_summary(const LoadedExtension& e) {
  return ExtensionSummary{e.manifest.name,        e.manifest.version, e.manifest.display_name,
                          e.manifest.description, e.state.enabled,    e.source};
}

ExtensionStates build_state_map(const std::vector<LoadedExtension>& extensions) {
  ExtensionStates out;
  for (const auto& e : extensions) out.insert_or_assign(e.state.name, e.state);
  return out;
}

std::vector<LoadedExtension> merge_persisted_states(std::vector<LoadedExtension> extensions,
                                                    const ExtensionStates& stored) {
  for (auto& e : extensions) {
    auto it = stored.find(e.manifest.name);
    if (it == stored.end()) continue;
    e.state.enabled = it->second.enabled;
    e.state.installed_at = it->second.installed_at;
    e.state.activated_at = it->second.activated_at;
  }
  return extensions;
}

ExtensionRegistry::ExtensionRegistry(std::shared_ptr<ExtensionStateStore> state_store,
                                     std::shared_ptr<realtime::EventBroadcaster> event_bus,
                                     std::string app_version, HookLimits hook_limits)
    : app_version_(std::move(app_version)),
      shared_(std::make_shared<Shared>()),
      state_store_(std::move(state_store)),
      event_bus_(std::move(event_bus)),
      hook_limits_(hook_limits) {}

namespace {
// The load pipeline is file-system work: it runs on the blocking pool.
base::Task<RegistryLoad> registry_load(std::vector<ScanPath> scan_paths, std::string host) {
  auto job = [paths = std::move(scan_paths), host = std::move(host)] {
    return load_and_validate(paths, host);
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

// Resolution reads files too (style sheets, "@file:" texts).
base::Task<ResolvedContributions> registry_resolve(std::vector<LoadedExtension> extensions) {
  auto job = [list = std::move(extensions)] { return resolve_all_contributions(list); };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}
}  // namespace

base::Task<void> ExtensionRegistry::run_activation_hooks(std::vector<LoadedExtension>& extensions,
                                                         const ExtensionStates& stored) const {
  const std::int64_t now = common::now_ms();
  for (auto& e : extensions) {
    if (!e.state.enabled) continue;
    if (e.manifest.lifecycle) {
      const auto& hooks = *e.manifest.lifecycle;
      auto it = stored.find(e.manifest.name);
      const bool new_version = it == stored.end() || it->second.version != e.manifest.version;
      if (new_version) {
        if (auto script = resolve_hook_path(hooks, LifecycleHook::Install)) {
          auto run = execute_hook(e.directory, *script, LifecycleHook::Install, e.manifest.name,
                                  hook_limits_);
          auto done = co_await std::move(run);
          if (!done) {
            base::log::warn(kRegistryTarget, "onInstall hook failed, continuing",
                            {{"extension", e.manifest.name}, {"error", done.error().message()}});
          }
        }
      }
      if (auto script = resolve_hook_path(hooks, LifecycleHook::Activate)) {
        auto run = execute_hook(e.directory, *script, LifecycleHook::Activate, e.manifest.name,
                                hook_limits_);
        auto done = co_await std::move(run);
        if (!done) {
          base::log::warn(kRegistryTarget, "onActivate hook failed, continuing",
                          {{"extension", e.manifest.name}, {"error", done.error().message()}});
        }
      }
    }
    e.state.activated_at = now;
    if (!e.state.installed_at) e.state.installed_at = now;
    broadcast_lifecycle_event(e.manifest.name, ExtensionSystemEvent::ExtensionActivated,
                              std::nullopt);
  }
}

base::Task<std::expected<void, ExtensionError>> ExtensionRegistry::initialize_with_scan_paths(
    std::vector<ScanPath> scan_paths) {
  auto lock = co_await begin_initialization();
  co_return co_await finish_initialization(std::move(lock), std::move(scan_paths));
}

base::Task<ExtensionRegistry::InitializationLock> ExtensionRegistry::begin_initialization() {
  co_return co_await shared_->inner.write();
}

base::Task<std::expected<void, ExtensionError>> ExtensionRegistry::finish_initialization(
    InitializationLock lock, std::vector<ScanPath> scan_paths) {
  base::log::info(kRegistryTarget, "initializing extension registry");
  base::log::debug(kRegistryTarget, "resolved scan paths", {{"count", scan_paths.size()}});
  auto loading = registry_load(scan_paths, app_version_);
  auto [extensions, deps] = co_await std::move(loading);
  auto loaded = co_await state_store_->load();
  if (!loaded) {
    shared_->initialization_failed = true;
    co_return std::unexpected(std::move(loaded.error()));
  }
  extensions = merge_persisted_states(std::move(extensions), *loaded);
  co_await run_activation_hooks(extensions, *loaded);
  auto contributions = co_await registry_resolve(extensions);
  co_await state_store_->set_all(build_state_map(extensions));
  lock->extensions = std::move(extensions);
  lock->contributions = std::move(contributions);
  lock->scan_paths = std::move(scan_paths);
  shared_->initialization_failed = false;
  lock.unlock();
  if (!deps.issues.empty()) {
    base::log::warn(kRegistryTarget, "dependency validation found issues",
                    {{"issues", deps.issues.size()}});
  }
  base::log::info(kRegistryTarget, "extension registry initialized");
  co_return std::expected<void, ExtensionError>();
}

base::Task<std::vector<ExtensionSummary>> ExtensionRegistry::get_loaded_extensions() const {
  std::vector<ExtensionSummary> out;
  auto r = co_await shared_->inner.read();
  out.reserve(r->extensions.size());
  for (const auto& e : r->extensions) out.push_back(to_summary(e));
  co_return out;
}

base::Task<std::optional<LoadedExtension>> ExtensionRegistry::get_extension_by_name(
    std::string name) const {
  auto r = co_await shared_->inner.read();
  for (const auto& e : r->extensions) {
    if (e.manifest.name == name) co_return e;
  }
  co_return std::nullopt;
}

namespace {
// A copy of one resolved list, taken under the read lock.
template <class T>
base::Task<std::vector<T>> registry_list_copy(std::shared_ptr<ExtensionRegistry::Shared> shared,
                                              std::vector<T> ResolvedContributions::*member) {
  auto r = co_await shared->inner.read();
  co_return (r->contributions).*member;
}
}  // namespace

base::Task<std::vector<ResolvedAgent>> ExtensionRegistry::get_agents() const {
  return registry_list_copy(shared_, &ResolvedContributions::agents);
}
base::Task<std::vector<ResolvedAcpAdapter>> ExtensionRegistry::get_acp_adapters() const {
  return registry_list_copy(shared_, &ResolvedContributions::acp_adapters);
}
base::Task<std::vector<ResolvedMcpServer>> ExtensionRegistry::get_mcp_servers() const {
  return registry_list_copy(shared_, &ResolvedContributions::mcp_servers);
}
base::Task<std::vector<ResolvedAssistant>> ExtensionRegistry::get_assistants() const {
  return registry_list_copy(shared_, &ResolvedContributions::assistants);
}
base::Task<std::vector<ResolvedSkill>> ExtensionRegistry::get_skills() const {
  return registry_list_copy(shared_, &ResolvedContributions::skills);
}
base::Task<std::vector<ResolvedTheme>> ExtensionRegistry::get_themes() const {
  return registry_list_copy(shared_, &ResolvedContributions::themes);
}
base::Task<std::vector<ResolvedChannelPlugin>> ExtensionRegistry::get_channel_plugins() const {
  return registry_list_copy(shared_, &ResolvedContributions::channel_plugins);
}
base::Task<std::vector<WebuiContribution>> ExtensionRegistry::get_webui() const {
  return registry_list_copy(shared_, &ResolvedContributions::webui);
}
base::Task<std::vector<ResolvedSettingsTab>> ExtensionRegistry::get_settings_tabs() const {
  return registry_list_copy(shared_, &ResolvedContributions::settings_tabs);
}

base::Task<I18nMap> ExtensionRegistry::get_i18n_for_locale(std::string locale) const {
  auto r = co_await shared_->inner.read();
  co_return resolve_i18n_for_all(r->extensions, locale);
}

base::Task<std::expected<void, ExtensionError>> ExtensionRegistry::set_enabled(
    std::string name, bool enabled, std::optional<std::string> reason) {
  auto operation = co_await shared_->operations.lock();
  ExtensionState changed;
  {
    auto w = co_await shared_->inner.write();
    LoadedExtension* found = nullptr;
    for (auto& e : w->extensions) {
      if (e.manifest.name == name) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) co_return std::unexpected(ExtensionError::not_found(name));
    if (found->state.enabled == enabled) {
      base::log::debug(kRegistryTarget,
                       enabled ? "extension already enabled" : "extension already disabled",
                       {{"name", name}});
      co_return std::expected<void, ExtensionError>();
    }
    found->state.enabled = enabled;
    if (enabled) found->state.activated_at = common::now_ms();
    w->contributions = resolve_all_contributions(w->extensions);
    changed = found->state;
  }
  co_await state_store_->set(std::move(changed));
  broadcast_state_changed(name, enabled);
  if (enabled) {
    base::log::info(kRegistryTarget, "extension enabled", {{"name", name}});
  } else if (reason) {
    base::log::info(kRegistryTarget, "extension disabled", {{"name", name}, {"reason", *reason}});
  } else {
    base::log::info(kRegistryTarget, "extension disabled", {{"name", name}});
  }
  co_return std::expected<void, ExtensionError>();
}

base::Task<std::expected<void, ExtensionError>> ExtensionRegistry::enable_extension(
    std::string name) {
  return set_enabled(std::move(name), true, std::nullopt);
}

base::Task<std::expected<void, ExtensionError>> ExtensionRegistry::disable_extension(
    std::string name, std::optional<std::string> reason) {
  return set_enabled(std::move(name), false, std::move(reason));
}

base::Task<void> ExtensionRegistry::hot_reload() {
  auto operation = co_await shared_->operations.lock();
  if (shared_->initialization_failed) {
    base::log::warn(kRegistryTarget,
                    "extension registry reload skipped: its initialization failed");
    co_return;
  }
  base::log::info(kRegistryTarget, "hot-reloading extension registry");
  std::vector<LoadedExtension> old_list;
  std::vector<ScanPath> scan_paths;
  {
    auto r = co_await shared_->inner.read();
    old_list = r->extensions;
    scan_paths = r->scan_paths;
  }
  for (const auto& e : old_list) {
    if (!e.state.enabled || !e.manifest.lifecycle) continue;
    auto script = resolve_hook_path(*e.manifest.lifecycle, LifecycleHook::Deactivate);
    if (!script) continue;
    auto run = execute_hook(e.directory, *script, LifecycleHook::Deactivate, e.manifest.name,
                            hook_limits_);
    auto done = co_await std::move(run);
    if (!done) {
      base::log::warn(kRegistryTarget, "onDeactivate hook failed during hot reload",
                      {{"extension", e.manifest.name}, {"error", done.error().message()}});
    }
  }
  auto loading = registry_load(scan_paths, app_version_);
  auto loaded = co_await std::move(loading);
  auto stored = co_await state_store_->get_all();
  auto extensions = merge_persisted_states(std::move(loaded.first), stored);
  co_await run_activation_hooks(extensions, stored);
  auto contributions = co_await registry_resolve(extensions);
  co_await state_store_->set_all(build_state_map(extensions));
  {
    auto w = co_await shared_->inner.write();
    w->extensions = std::move(extensions);
    w->contributions = std::move(contributions);
  }
  broadcast_lifecycle_event("registry", ExtensionSystemEvent::RegistryReloaded, std::nullopt);
  base::log::info(kRegistryTarget, "extension registry hot-reloaded");
}

void ExtensionRegistry::broadcast_state_changed(std::string_view name, bool enabled) const {
  if (!event_bus_) return;
  base::Json data = base::Json::object();
  data["name"] = name;
  data["enabled"] = enabled;
  event_bus_->broadcast(api_types::WsMessage{std::string(kStateChangedEvent), std::move(data)});
}

void ExtensionRegistry::broadcast_lifecycle_event(std::string_view name, ExtensionSystemEvent event,
                                                  std::optional<base::Json> data) const {
  if (!event_bus_) return;
  ExtensionLifecyclePayload payload{std::string(name), event, common::now_ms(), std::move(data)};
  base::Json value = nullptr;
  try {
    value = base::to_value(payload);
  } catch (const std::exception&) {
    value = nullptr;
  }
  event_bus_->broadcast(api_types::WsMessage{std::string(kLifecycleEvent), std::move(value)});
}

}  // namespace quroui::extension
