// Row of `system_settings`: the one row (id 1) of global switches. A new
// database has none; the first save inserts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

struct SystemSettings {
  std::int64_t id = 0;
  std::string language;
  bool notification_enabled = false;
  bool cron_notification_enabled = false;
  bool command_queue_enabled = false;
  bool save_upload_to_workspace = false;
  std::int64_t updated_at = 0;

  friend bool operator==(const SystemSettings&, const SystemSettings&) = default;
};
constexpr auto sql_row(base::Tag<SystemSettings>) {
  using R = SystemSettings;
  return row<R>(column("id", &R::id), column("language", &R::language),
                column("notification_enabled", &R::notification_enabled),
                column("cron_notification_enabled", &R::cron_notification_enabled),
                column("command_queue_enabled", &R::command_queue_enabled),
                column("save_upload_to_workspace", &R::save_upload_to_workspace),
                column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
