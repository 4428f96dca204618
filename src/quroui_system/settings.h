// The global settings of the UI: the interface language and four switches,
// kept in the one row of `system_settings`.
//
//   SettingsService settings(std::make_shared<db::SqliteSettingsRepository>(db));
//   auto now = co_await settings.get_settings();            // defaults until the first save
//   auto after = co_await settings.update_settings({.notification_enabled = false});
//
// Reading never writes: without a row the defaults are answered. An update
// merges the given fields into the current values and writes all of them;
// the read-merge-write of concurrent updates is serialised, so two updates
// of different switches both stay. Copies share the repository and the lock.
#pragma once

#include <memory>
#include <string_view>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_api_types/system_settings.h"
#include "quroui_db/repository/settings_repository.h"
#include "quroui_system/error.h"

namespace quroui::system {

// Accepts only the 18 language codes the UI ships, compared exactly;
// BadRequest "Unsupported language code: '{code}'" otherwise.
SystemResult<void> validate_language(std::string_view code);

class SettingsService {
 public:
  explicit SettingsService(std::shared_ptr<db::ISettingsRepository> repository);

  // The stored settings, or the defaults when none are stored. A storage
  // failure is Internal "Failed to get settings: …".
  base::Task<SystemResult<api_types::SystemSettingsResponse>> get_settings() const;

  // Checks the language (nothing is read or written when it is refused),
  // merges the given fields into the current settings and stores the result;
  // answers what was stored. A failed write is Internal "Failed to update
  // settings: …" and leaves the row as it was.
  base::Task<SystemResult<api_types::SystemSettingsResponse>> update_settings(
      api_types::UpdateSettingsRequest request) const;

 private:
  std::shared_ptr<db::ISettingsRepository> repository_;
  std::shared_ptr<base::AsyncMutex> update_lock_;
};

}  // namespace quroui::system
