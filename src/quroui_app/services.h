// The composition root: every process-wide shared service, built once by the
// serve start-up after the database is open.
//
// Services of components that are not part of the build yet join this record
// when they arrive (see docs/architecture.md, "Services not built yet").
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_api_types/team_mcp.h"
#include "quroui_app/commands/shutdown.h"
#include "quroui_app/config.h"
#include "quroui_auth/cookie.h"
#include "quroui_auth/jwt.h"
#include "quroui_auth/qr_token.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/user_repository.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_realtime/manager.h"

namespace quroui::app {

struct AppServices {
  db::Database database;
  std::shared_ptr<auth::JwtService> jwt_service;
  std::shared_ptr<db::IUserRepository> user_repo;
  std::shared_ptr<const auth::CookieConfig> cookie_config;
  std::shared_ptr<auth::QrTokenStore> qr_token_store;
  std::shared_ptr<realtime::WebSocketManager> ws_manager;
  std::shared_ptr<realtime::BroadcastEventBus> event_bus;
  std::string jwt_secret;
  std::string data_dir;
  std::string work_dir;
  std::string app_version;
  // How an agent reaches the guide tool server; absent while that server is
  // not running.
  std::optional<api_types::GuideMcpConfig> guide_mcp_config;
  bool local = false;
  // The conversation runtime's turn gate and the agent task manager as the
  // shutdown sees them; empty until those services are part of the build.
  pellixcore::commands::ShutdownParticipants shutdown;

  // Builds the services in their fixed order. The error is one message line
  // ("Failed to get system user: …", "Failed to persist JWT secret: …",
  // "Failed to open revoked token store: …").
  static base::Task<std::expected<AppServices, std::string>> from_config(const AppConfig& config,
                                                                         db::Database database);
};

}  // namespace quroui::app
