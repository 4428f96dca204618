#include "quroui_system/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quroui::system {
namespace {

constexpr std::array<std::string_view, 18> kLanguages = {
    "en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "fr-FR", "de-DE", "es-ES", "pt-BR",
    "ru-RU", "ar-SA", "it-IT", "nl-NL", "pl-PL", "tr-TR", "vi-VN", "th-TH", "id-ID",
};

api_types::SystemSettingsResponse from_row(db::models::SystemSettings row) {
  return {.language = std::move(row.language),
          .notification_enabled = row.notification_enabled,
          .cron_notification_enabled = row.cron_notification_enabled,
          .command_queue_enabled = row.command_queue_enabled,
          .save_upload_to_workspace = row.save_upload_to_workspace};
}

}  // namespace

SystemResult<void> validate_language(std::string_view code) {
  if (std::ranges::find(kLanguages, code) != kLanguages.end()) return {};
  return std::unexpected(
      SystemError::BadRequest(fmt::format("Unsupported language code: '{}'", code)));
}

SettingsService::SettingsService(std::shared_ptr<db::ISettingsRepository> repository)
    : repository_(std::move(repository)), update_lock_(std::make_shared<base::AsyncMutex>()) {}

auto SettingsService::get_settings() const
    -> base::Task<SystemResult<api_types::SystemSettingsResponse>> {
  auto row = co_await repository_->get_settings();
  if (!row) {
    co_return std::unexpected(
        SystemError::Internal(fmt::format("Failed to get settings: {}", row.error().message())));
  }
  if (!*row) co_return api_types::SystemSettingsResponse{};
  co_return from_row(std::move(**row));
}

auto SettingsService::update_settings(api_types::UpdateSettingsRequest request) const
    -> base::Task<SystemResult<api_types::SystemSettingsResponse>> {
  if (request.language) {
    if (auto valid = validate_language(*request.language); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
  }
  // Held from the read to the write: an update that read before another's
  // write would put the other's fields back.
  auto guard = co_await update_lock_->lock();
  auto current = co_await get_settings();
  if (!current) co_return std::unexpected(std::move(current.error()));
  api_types::SystemSettingsResponse merged = std::move(*current);
  if (request.language) merged.language = std::move(*request.language);
  if (request.notification_enabled) merged.notification_enabled = *request.notification_enabled;
  if (request.cron_notification_enabled) {
    merged.cron_notification_enabled = *request.cron_notification_enabled;
  }
  if (request.command_queue_enabled) merged.command_queue_enabled = *request.command_queue_enabled;
  if (request.save_upload_to_workspace) {
    merged.save_upload_to_workspace = *request.save_upload_to_workspace;
  }
  auto stored = co_await repository_->upsert_settings(
      std::move(merged.language), merged.notification_enabled, merged.cron_notification_enabled,
      merged.command_queue_enabled, merged.save_upload_to_workspace);
  if (!stored) {
    co_return std::unexpected(SystemError::Internal(
        fmt::format("Failed to update settings: {}", stored.error().message())));
  }
  co_return from_row(std::move(*stored));
}

}  // namespace quroui::system
