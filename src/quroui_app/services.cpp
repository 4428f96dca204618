#include "quroui_app/services.h"

#include <cstdlib>
#include <filesystem>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_auth/revocation.h"
#include "quroui_common/timestamp.h"

namespace quroui::app {
namespace {

constexpr std::string_view kServicesTarget = "quroui_app::services";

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
    base::log::info(kServicesTarget, "Generated and persisted new JWT secret");
  }

  auto event_bus =
      std::make_shared<realtime::BroadcastEventBus>(realtime::BroadcastEventBus::kDefaultCapacity);

  // Logged-out tokens stay refused across restarts: their digests live in a
  // small state file next to the database until the tokens would expire.
  auto revoked = auth::RevokedTokens::open(
      std::filesystem::path(config.data_dir) / auth::kRevokedTokensFileName,
      common::now_ms() / 1000);
  if (!revoked) co_return std::unexpected("Failed to open revoked token store: " + revoked.error());
  auto jwt_service =
      std::make_shared<auth::JwtService>(secret, auth::JwtOptions{.revoked = *revoked});
  auto cookie_config = std::make_shared<const auth::CookieConfig>(auth::CookieConfig::from_env());
  auto qr_token_store = std::make_shared<auth::QrTokenStore>();
  auto ws_manager = std::make_shared<realtime::WebSocketManager>();

  co_return AppServices{
      .database = std::move(database),
      .jwt_service = std::move(jwt_service),
      .user_repo = std::move(user_repo),
      .cookie_config = std::move(cookie_config),
      .qr_token_store = std::move(qr_token_store),
      .ws_manager = std::move(ws_manager),
      .event_bus = std::move(event_bus),
      .jwt_secret = std::move(secret),
      .data_dir = config.data_dir,
      .work_dir = config.work_dir,
      .app_version = config.app_version,
      .guide_mcp_config = std::nullopt,
      .local = config.local,
  };
}

}  // namespace quroui::app
