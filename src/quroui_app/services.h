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
#include "quroui_app/config.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/user_repository.h"

namespace quroui::app {

struct AppServices {
  db::Database database;
  std::shared_ptr<db::IUserRepository> user_repo;
  std::string jwt_secret;
  std::string data_dir;
  std::string work_dir;
  std::string app_version;
  bool local = false;

  // Builds the services in their fixed order. The error is one message line
  // ("Failed to get system user: …", "Failed to persist JWT secret: …").
  static base::Task<std::expected<AppServices, std::string>> from_config(const AppConfig& config,
                                                                         db::Database database);
};

}  // namespace quroui::app
