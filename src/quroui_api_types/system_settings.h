// Bodies of the global settings routes (GET and PATCH /api/settings).
#pragma once

#include <optional>
#include <string>

#include "base/record.h"

namespace quroui::api_types {

// The settings as the UI reads them; the default value is what a database
// without a settings row answers.
struct SystemSettingsResponse {
  std::string language = "en-US";
  bool notification_enabled = true;
  bool cron_notification_enabled = false;
  bool command_queue_enabled = false;
  bool save_upload_to_workspace = false;

  friend bool operator==(const SystemSettingsResponse&, const SystemSettingsResponse&) = default;
};
constexpr auto json_record(base::Tag<SystemSettingsResponse>) {
  using R = SystemSettingsResponse;
  return base::record<R>("SystemSettingsResponse", base::field("language", &R::language),
                         base::field("notification_enabled", &R::notification_enabled),
                         base::field("cron_notification_enabled", &R::cron_notification_enabled),
                         base::field("command_queue_enabled", &R::command_queue_enabled),
                         base::field("save_upload_to_workspace", &R::save_upload_to_workspace));
}

// The body of PATCH /api/settings: every field optional, null the same as
// absent, other keys ignored.
struct UpdateSettingsRequest {
  std::optional<std::string> language;
  std::optional<bool> notification_enabled;
  std::optional<bool> cron_notification_enabled;
  std::optional<bool> command_queue_enabled;
  std::optional<bool> save_upload_to_workspace;
};
constexpr auto json_record(base::Tag<UpdateSettingsRequest>) {
  using R = UpdateSettingsRequest;
  return base::record<R>("UpdateSettingsRequest", base::optional("language", &R::language),
                         base::optional("notification_enabled", &R::notification_enabled),
                         base::optional("cron_notification_enabled", &R::cron_notification_enabled),
                         base::optional("command_queue_enabled", &R::command_queue_enabled),
                         base::optional("save_upload_to_workspace", &R::save_upload_to_workspace));
}

// The query of GET /api/settings/client: a comma-separated key list.
struct ClientPrefQuery {
  std::optional<std::string> keys;
};
constexpr auto json_record(base::Tag<ClientPrefQuery>) {
  using R = ClientPrefQuery;
  return base::record<R>("ClientPrefQuery", base::optional("keys", &R::keys));
}

}  // namespace quroui::api_types
