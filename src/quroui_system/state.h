// The state of the system routes, copied into every request: shared
// handles only, so a copy adds references and every request sees the same
// collaborators.
#pragma once

#include <memory>
#include <string>

#include "base/http_client.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_system/client_pref.h"
#include "quroui_system/settings.h"
#include "quroui_system/version.h"

namespace quroui::system {

class ProviderService;
class ModelFetchService;

struct SystemRouterState {
  std::shared_ptr<const SettingsService> settings_service;
  std::shared_ptr<const ClientPrefService> client_pref_service;
  // The provider catalogue (/api/providers).
  std::shared_ptr<ProviderService> provider_service;
  // Model discovery, over the provider service's repository and key.
  std::shared_ptr<ModelFetchService> model_fetch_service;
  // The one outgoing HTTP client of the system routes (default settings;
  // each request sets its own time limit), shared by model discovery,
  // protocol detection and the release check.
  base::http::Client shared_client{base::http::ClientOptions{}};
  // The release check, over the shared client. The assembly gives it the
  // backend's own version; without one every check ends Internal.
  VersionCheckService version_service{shared_client, std::string()};
  // The application's event bus; the runtime preparation routes publish
  // their progress events on it.
  std::shared_ptr<realtime::EventBroadcaster> event_broadcaster;
};

}  // namespace quroui::system
