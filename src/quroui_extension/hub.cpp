#include "quroui_extension/hub.h"

#include <system_error>

#include "base/async_mutex.h"
#include "base/blocking.h"
#include "base/logging.h"
#include "quroui_api_types/response.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/error.h"
#include "quroui_extension/compatibility.h"
#include "quroui_extension/contained_file.h"
#include "quroui_extension/manifest.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_runtime/file_io.h"
#include "quroui_runtime/node_runtime/semver.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kHubTarget = "quroui_extension::hub";
constexpr std::string_view kHubEvent = "hub.state-changed";

std::vector<HubIndexEntry> read_hub_entries(const fs::path& install_dir) {
  const fs::path path = install_dir / "index.json";
  auto text = runtime::read_text_file(path);
  if (!text) {
    base::log::debug(kHubTarget, "hub index not found or invalid, returning empty list",
                     {{"path", display_path(path)},
                      {"error", ExtensionError::io_text(text.error().message).message()}});
    return {};
  }
  auto parsed = read_hub_index(*text);
  if (!parsed) {
    base::log::debug(
        kHubTarget, "hub index not found or invalid, returning empty list",
        {{"path", display_path(path)}, {"error", ExtensionError::json(parsed.error()).message()}});
    return {};
  }
  if (parsed->schema_version != 1) {
    base::log::warn(kHubTarget, "hub index schema version mismatch — attempting best-effort parse",
                    {{"found", parsed->schema_version}, {"expected", 1}});
  }
  return std::move(parsed->extensions);
}

std::map<std::string, std::string> hub_loaded_versions(
    const std::vector<ExtensionSummary>& loaded) {
  std::map<std::string, std::string> out;
  for (const auto& e : loaded) out.insert_or_assign(e.name, e.version);
  return out;
}

bool hub_path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The name in the manifest of the extension installed in `dir`; none when
// it cannot be read. Blocking.
std::optional<std::string> installed_manifest_name(const fs::path& dir) {
  auto bytes = runtime::read_text_file(dir / kManifestFileName);
  if (!bytes) return std::nullopt;
  auto manifest = parse_manifest_inner(*bytes, std::nullopt);
  if (!manifest) return std::nullopt;
  return manifest->name;
}

}  // namespace

HubIndexManager::HubIndexManager(fs::path install_dir, ExtensionRegistry registry)
    : install_dir_(std::move(install_dir)), registry_(std::move(registry)) {}

base::Task<std::vector<HubIndexEntry>> HubIndexManager::load_index_entries() const {
  auto job = [dir = install_dir_] { return read_hub_entries(dir); };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

base::Task<std::optional<HubIndexEntry>> HubIndexManager::get_extension(std::string name) const {
  auto entries = co_await load_index_entries();
  for (auto& e : entries) {
    if (e.name == name) co_return std::move(e);
  }
  co_return std::nullopt;
}

base::Task<std::vector<HubExtensionWithStatus>> HubIndexManager::load_index() const {
  // Each entry with the name its installed copy loads under, when it is
  // installed here.
  auto job = [dir = install_dir_] {
    std::vector<std::pair<HubIndexEntry, std::optional<std::string>>> out;
    for (auto& e : read_hub_entries(dir)) {
      std::optional<std::string> loads_as;
      if (validate_hub_name(e.name)) loads_as = installed_manifest_name(dir / e.name);
      out.emplace_back(std::move(e), std::move(loads_as));
    }
    return out;
  };
  auto reading = base::run_blocking_for(std::move(job));
  auto entries = co_await std::move(reading);
  const auto loaded = hub_loaded_versions(co_await registry_.get_loaded_extensions());
  std::vector<HubExtensionWithStatus> out;
  out.reserve(entries.size());
  for (auto& [e, loads_as] : entries) {
    HubIndexEntry probe = e;
    if (loads_as) probe.name = *loads_as;
    const auto status = resolve_status(probe, loaded);
    out.push_back(HubExtensionWithStatus{std::move(e.name), std::move(e.version),
                                         std::move(e.display_name), std::move(e.description),
                                         std::move(e.author), std::move(e.icon), std::move(e.tags),
                                         e.bundled, status});
  }
  co_return out;
}

HubInstaller::HubInstaller(HubIndexManager index, ExtensionRegistry registry)
    : index_(std::move(index)),
      registry_(std::move(registry)),
      mutex_(std::make_shared<base::AsyncMutex>()) {}

void HubInstaller::broadcast_state_changed(std::string_view name, std::string_view status,
                                           std::optional<std::string> error) const {
  const auto& bus = registry_.event_bus();
  if (!bus) return;
  base::Json data = base::Json::object();
  data["name"] = name;
  data["status"] = status;
  data["error"] = error ? base::Json(*error) : base::Json(nullptr);
  bus->broadcast(api_types::WsMessage{std::string(kHubEvent), std::move(data)});
}

HubOperationResponse HubInstaller::fail(std::string_view name, std::string message) const {
  broadcast_state_changed(name, "failed", message);
  return HubOperationResponse{false, std::move(message)};
}

std::expected<std::string, ExtensionError> HubInstaller::verify_installation(const fs::path& dir) {
  const fs::path manifest_path = dir / kManifestFileName;
  if (!hub_path_exists(manifest_path)) {
    return std::unexpected(
        ExtensionError::manifest_validation("Manifest not found: " + display_path(manifest_path)));
  }
  auto bytes = runtime::read_text_file(manifest_path);
  if (!bytes) return std::unexpected(ExtensionError::io_text(bytes.error().message));
  auto manifest = parse_manifest_inner(*bytes, std::nullopt);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto valid = validate_manifest(*manifest);
  if (!valid) return std::unexpected(std::move(valid.error()));
  LoadedExtension probe;
  probe.manifest = std::move(*manifest);
  probe.state.name = probe.manifest.name;
  probe.state.version = probe.manifest.version;
  probe.directory = display_path(dir);
  (void)resolve_extension_contributions(probe);
  base::log::debug(kHubTarget, "hub: installation verification passed",
                   {{"dir", display_path(dir)}});
  return probe.manifest.name;
}

base::Task<HubOperationResponse> HubInstaller::install_or_update(std::string name, bool update) {
  auto hold = co_await mutex_->lock();
  base::log::info(kHubTarget, update ? "hub: updating extension" : "hub: installing extension",
                  {{"name", name}});
  broadcast_state_changed(name, update ? "updating" : "installing", std::nullopt);
  const std::string_view verification =
      update ? "Update verification failed: " : "Installation verification failed: ";
  if (auto ok = validate_hub_name(name); !ok) co_return fail(name, ok.error());
  auto entry = co_await index_.get_extension(name);
  if (!entry) co_return fail(name, "Extension '" + name + "' not found in hub index");
  // The entry's name is the directory it installs from.
  if (auto ok = validate_hub_name(entry->name); !ok) co_return fail(name, ok.error());
  const fs::path dir = index_.install_dir() / entry->name;
  auto check = [dir] {
    if (!hub_path_exists(dir)) return std::optional<std::expected<std::string, ExtensionError>>();
    return std::optional<std::expected<std::string, ExtensionError>>(verify_installation(dir));
  };
  auto checking = base::run_blocking_for(std::move(check));
  auto verified = co_await std::move(checking);
  if (!verified) {
    co_return fail(name, update ? "Extension not installed: " + display_path(dir)
                                : "Extension directory not found: " + display_path(dir) +
                                      ". Remote download not yet implemented.");
  }
  if (!*verified) {
    co_return fail(name, std::string(verification) + verified->error().message());
  }
  // The extension loads under its manifest's name, which the catalogue
  // may spell otherwise.
  const std::string loads_as = **verified;
  if (loads_as != entry->name) {
    base::log::warn(kHubTarget, "hub: catalogue name differs from the extension's manifest name",
                    {{"name", entry->name}, {"manifest_name", loads_as}});
  }
  co_await registry_.hot_reload();
  // The reload has the last word: a manifest this host refuses (engine,
  // API version) or a name that loaded from another scan directory is no
  // installation from here.
  auto loaded = co_await registry_.get_extension_by_name(loads_as);
  std::error_code ec1;
  const bool from_here = loaded && fs::equivalent(fs::path(loaded->directory), dir, ec1) && !ec1;
  if (!from_here) {
    co_return fail(name, std::string(verification) + "extension '" + loads_as + "' did not load");
  }
  broadcast_state_changed(name, "installed", std::nullopt);
  base::log::info(
      kHubTarget,
      update ? "hub: extension updated successfully" : "hub: extension installed successfully",
      {{"name", name}});
  co_return HubOperationResponse{true, std::nullopt};
}

base::Task<HubOperationResponse> HubInstaller::install(std::string name) {
  return install_or_update(std::move(name), false);
}

base::Task<HubOperationResponse> HubInstaller::retry_install(std::string name) {
  base::log::debug(kHubTarget, "hub: retrying installation", {{"name", name}});
  return install_or_update(std::move(name), false);
}

base::Task<HubOperationResponse> HubInstaller::update(std::string name) {
  return install_or_update(std::move(name), true);
}

base::Task<HubOperationResponse> HubInstaller::uninstall(std::string name) {
  auto hold = co_await mutex_->lock();
  if (auto ok = validate_hub_name(name); !ok) co_return fail(name, ok.error());
  base::log::info(kHubTarget, "hub: uninstalling extension", {{"name", name}});
  const fs::path dir = index_.install_dir() / name;
  // The name its state is kept under, read before its files go.
  std::optional<std::string> loads_as;
  auto removal = [dir, &loads_as]() -> std::optional<std::expected<void, runtime::IoError>> {
    if (!hub_path_exists(dir)) return std::nullopt;
    loads_as = installed_manifest_name(dir);
    return runtime::remove_tree(dir);
  };
  auto removing = base::run_blocking_for(std::move(removal));
  auto removed = co_await std::move(removing);
  if (!removed) co_return fail(name, "Extension '" + name + "' is not installed");
  if (!*removed) {
    base::log::warn(kHubTarget, "hub: failed to remove extension directory",
                    {{"name", name}, {"error", removed->error().message}});
    co_return fail(name, "Failed to remove extension directory: " + removed->error().message);
  }
  co_await registry_.hot_reload();
  // An uninstalled extension leaves no state behind, unless an extension
  // of that name still loads from elsewhere.
  if (loads_as && registry_.state_store()) {
    auto still = co_await registry_.get_extension_by_name(*loads_as);
    if (!still) co_await registry_.state_store()->remove(*loads_as);
  }
  broadcast_state_changed(name, "uninstalled", std::nullopt);
  base::log::info(kHubTarget, "hub: extension uninstalled successfully", {{"name", name}});
  co_return HubOperationResponse{true, std::nullopt};
}

base::Task<std::vector<HubUpdateInfo>> HubInstaller::check_updates() {
  auto entries = co_await index_.load_index_entries();
  const auto loaded = co_await registry_.get_loaded_extensions();
  std::vector<HubUpdateInfo> out;
  for (const auto& e : entries) {
    if (e.bundled) continue;
    for (const auto& l : loaded) {
      if (l.name != e.name) continue;
      if (is_newer(e.version, l.version))
        out.push_back(HubUpdateInfo{e.name, l.version, e.version});
      break;
    }
  }
  co_return out;
}

// --- routes ------------------------------------------------------------------------

namespace {

struct InstallExtensionRequest {
  std::string name;
};
constexpr auto json_record(base::Tag<InstallExtensionRequest>) {
  using R = InstallExtensionRequest;
  return base::record<R>("InstallExtensionRequest", base::field("name", &R::name));
}

template <class T>
base::HttpResponse hub_ok(const T& data) {
  return base::json_response(200, base::write_json(api_types::ApiResponse<T>::ok(data)));
}

using HubOperation = base::Task<HubOperationResponse> (HubInstaller::*)(std::string);

base::Task<base::HttpResponse> hub_operation(HubRouterState state, base::http::Request& req,
                                             HubOperation op) {
  auto body = common::read_json_body<InstallExtensionRequest>(req);
  if (!body) co_return body.error().into_response();
  auto outcome = co_await (state.installer.*op)(std::move(body->name));
  co_return hub_ok(outcome);
}

base::Task<base::HttpResponse> get_hub_extensions(HubRouterState state, base::http::Request&) {
  co_return hub_ok(co_await state.index_manager.load_index());
}
base::Task<base::HttpResponse> hub_install(HubRouterState state, base::http::Request& req) {
  return hub_operation(std::move(state), req, &HubInstaller::install);
}
base::Task<base::HttpResponse> hub_retry_install(HubRouterState state, base::http::Request& req) {
  return hub_operation(std::move(state), req, &HubInstaller::retry_install);
}
base::Task<base::HttpResponse> hub_check_updates(HubRouterState state, base::http::Request&) {
  co_return hub_ok(co_await state.installer.check_updates());
}
base::Task<base::HttpResponse> hub_update(HubRouterState state, base::http::Request& req) {
  return hub_operation(std::move(state), req, &HubInstaller::update);
}
base::Task<base::HttpResponse> hub_uninstall(HubRouterState state, base::http::Request& req) {
  return hub_operation(std::move(state), req, &HubInstaller::uninstall);
}

}  // namespace

base::http::Router hub_routes(HubRouterState state) {
  using base::http::bind_state;
  base::http::Router router;
  router.get("/api/hub/extensions", bind_state(state, get_hub_extensions));
  router.post("/api/hub/install", bind_state(state, hub_install));
  router.post("/api/hub/retry-install", bind_state(state, hub_retry_install));
  router.post("/api/hub/check-updates", bind_state(state, hub_check_updates));
  router.post("/api/hub/update", bind_state(state, hub_update));
  router.post("/api/hub/uninstall", bind_state(state, hub_uninstall));
  return router;
}

}  // namespace quroui::extension
