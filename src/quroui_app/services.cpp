#include "quroui_app/services.h"

#include <cstdlib>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_auth/jwt.h"

namespace quroui::app {
namespace {

constexpr std::string_view kTarget = "quroui_app::services";

// JWT_SECRET, when set and valid UTF-8.
std::optional<std::string> env_jwt_secret() {
  const char* value = std::getenv("JWT_SECRET");
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

base::Task<std::expected<AppServices, std::string>> AppServices::from_config(
    const AppConfig& config, db::Database database) {
  auto user_repo = std::make_shared<db::SqliteUserRepository>(database);

  auto system_user = co_await user_repo->get_system_user();
  if (!system_user) {
    co_return std::unexpected("Failed to get system user: " + system_user.error().message());
  }
  std::optional<std::string> stored;
  if (*system_user && (*system_user)->jwt_secret && !(*system_user)->jwt_secret->empty()) {
    stored = (*system_user)->jwt_secret;
  }
  auto [secret, generated] = auth::resolve_jwt_secret(env_jwt_secret(), stored);
  if (generated && *system_user) {
    auto persisted = co_await user_repo->update_jwt_secret((*system_user)->id, secret);
    if (!persisted) {
      co_return std::unexpected("Failed to persist JWT secret: " + persisted.error().message());
    }
    base::log::info(kTarget, "Generated and persisted new JWT secret");
  }
  co_return AppServices{database,        user_repo,          std::move(secret), config.data_dir,
                        config.work_dir, config.app_version, config.local};
}

}  // namespace quroui::app
