// The global system settings: the single row (id 1) of `system_settings`.
//
//   auto repo = std::make_shared<SqliteSettingsRepository>(db);
//   auto stored = co_await repo->get_settings();   // absent until the first save
//   co_await repo->upsert_settings("en-US", true, false, false, false);
//
// A new database has no row and the repository never invents one: the
// caller supplies its defaults until the first save. Every save writes all
// values at once, so a caller that changes one setting passes the others as
// they are to stay.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/system_settings.h"

namespace quroui::db {

class ISettingsRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~ISettingsRepository() = default;

  virtual Result<std::optional<models::SystemSettings>> get_settings() = 0;
  // Creates or replaces the row in one statement, with a new updated_at,
  // and returns what was written. The language is not checked here.
  virtual Result<models::SystemSettings> upsert_settings(std::string language,
                                                         bool notification_enabled,
                                                         bool cron_notification_enabled,
                                                         bool command_queue_enabled,
                                                         bool save_upload_to_workspace) = 0;
};

class SqliteSettingsRepository final : public ISettingsRepository {
 public:
  explicit SqliteSettingsRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<models::SystemSettings>> get_settings() override;
  Result<models::SystemSettings> upsert_settings(std::string language, bool notification_enabled,
                                                 bool cron_notification_enabled,
                                                 bool command_queue_enabled,
                                                 bool save_upload_to_workspace) override;

 private:
  Database db_;
};

}  // namespace quroui::db
