#include "quro_config/auth.h"

#include <system_error>
#include <utility>

#include "quro_config/config.h"

namespace quro::config {

OAuthManager::OAuthManager(AuthConfig config) : config_(std::move(config)) {
  auto dir = app_config_dir();
  credentials_path_ = dir ? *dir / "auth.json" : std::filesystem::path("qurors") / "auth.json";
}

bool OAuthManager::has_credentials() const {
  std::error_code ec;
  const auto status = std::filesystem::status(credentials_path_, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace quro::config
