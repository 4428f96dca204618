#include "quroui_channel/pairing.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"
#include "quroui_api_types/channel.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"

namespace quroui::channel {

namespace {

constexpr std::string_view kPairingTarget = "quroui_channel::pairing";
using K = ChannelError::Kind;
using db::models::AssistantUserRow;
using db::models::PairingCodeRow;

ChannelError pairing_db_error(db::DbError e) { return ChannelError::database(std::move(e)); }

std::string pairing_status_text(api_types::PairingStatus s) {
  return std::string(api_types::to_string(s));
}

}  // namespace

ChannelClock system_channel_clock() {
  return [] { return common::now_ms(); };
}

PairingRandomSource os_pairing_random_source() {
  return []() -> std::expected<std::uint32_t, std::string> {
    std::uint32_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
      ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      got += static_cast<std::size_t>(n);
    }
    return value;
  };
}

std::string format_pairing_code(std::uint32_t random) {
  return fmt::format("{:06}", random % 1'000'000U);
}

ChannelResult<std::string> generate_pairing_code() {
  auto value = os_pairing_random_source()();
  if (!value) {
    return std::unexpected(
        ChannelError::make(K::InvalidConfig, fmt::format("RNG failure: {}", value.error())));
  }
  return format_pairing_code(*value);
}

PairingService::PairingService(std::shared_ptr<db::IChannelRepository> repository,
                               std::shared_ptr<realtime::EventBroadcaster> event_bus,
                               ChannelClock clock, PairingRandomSource random)
    : repo_(std::move(repository)),
      event_bus_(std::move(event_bus)),
      clock_(std::move(clock)),
      random_(std::move(random)) {}

ChannelResult<std::string> PairingService::draw_code() const {
  auto value = random_();
  if (!value) {
    return std::unexpected(
        ChannelError::make(K::InvalidConfig, fmt::format("RNG failure: {}", value.error())));
  }
  return format_pairing_code(*value);
}

base::Task<ChannelResult<std::string>> PairingService::request_pairing(
    std::string platform_user_id, std::string platform, std::optional<std::string> display_name) {
  const std::int64_t now = clock_();
  const std::int64_t expires_at = now + kPairingCodeLifetimeMs;
  std::optional<std::string> code;
  for (int attempt = 0; attempt <= kPairingCodeRedraws; ++attempt) {
    auto drawn = draw_code();
    if (!drawn) co_return std::unexpected(std::move(drawn.error()));
    PairingCodeRow row{*drawn,
                       platform_user_id,
                       platform,
                       display_name,
                       now,
                       expires_at,
                       pairing_status_text(api_types::PairingStatus::Pending)};
    auto replacing = repo_->replace_pending_pairing(std::move(row));
    auto replaced = co_await std::move(replacing);
    if (replaced) {
      for (const auto& old : *replaced) {
        base::log::debug(kPairingTarget, "expired old pending code for user", {{"code", old}});
      }
      code = std::move(*drawn);
      break;
    }
    // Only a collision with a stored code is worth another draw.
    const bool collision =
        replaced.error().kind() == db::DbError::Kind::Conflict && attempt < kPairingCodeRedraws;
    if (!collision) co_return std::unexpected(pairing_db_error(std::move(replaced.error())));
  }
  base::log::info(
      kPairingTarget, "pairing code created",
      {{"code", *code}, {"platform_user_id", platform_user_id}, {"platform_type", platform}});
  api_types::PairingRequestedPayload payload{
      *code, std::move(platform_user_id), std::move(platform), std::move(display_name), expires_at};
  event_bus_->broadcast(api_types::make_event(kPairingRequestedEvent, payload));
  co_return std::move(*code);
}

base::Task<ChannelResult<std::optional<AssistantUserRow>>> PairingService::is_user_authorized(
    std::string platform_user_id, std::string platform) {
  auto looking = repo_->get_user_by_platform(std::move(platform_user_id), std::move(platform));
  auto user = co_await std::move(looking);
  if (!user) co_return std::unexpected(pairing_db_error(std::move(user.error())));
  co_return std::move(*user);
}

base::Task<ChannelResult<std::optional<AssistantUserRow>>> PairingService::authorized_user(
    std::string user_id) {
  auto looking = repo_->get_user(std::move(user_id));
  auto user = co_await std::move(looking);
  if (!user) co_return std::unexpected(pairing_db_error(std::move(user.error())));
  co_return std::move(*user);
}

base::Task<ChannelResult<PairingCodeRow>> PairingService::get_valid_pending_pairing(
    std::string code) {
  auto looking = repo_->get_pairing_by_code(code);
  auto row = co_await std::move(looking);
  if (!row) co_return std::unexpected(pairing_db_error(std::move(row.error())));
  if (!*row) co_return std::unexpected(ChannelError::make(K::PairingCodeNotFound, code));
  if ((*row)->status != api_types::to_string(api_types::PairingStatus::Pending)) {
    co_return std::unexpected(ChannelError::make(K::PairingCodeAlreadyProcessed, code));
  }
  if (clock_() < (*row)->expires_at) co_return std::move(**row);
  auto expiring =
      repo_->update_pairing_status(code, pairing_status_text(api_types::PairingStatus::Expired));
  // The expiry is reported whether or not the mark could be stored.
  (void)co_await std::move(expiring);
  co_return std::unexpected(ChannelError::make(K::PairingCodeExpired, code));
}

base::Task<ChannelResult<void>> PairingService::approve_pairing(std::string code) {
  auto valid = co_await get_valid_pending_pairing(code);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  AssistantUserRow user{common::generate_id(),
                        valid->platform_user_id,
                        valid->platform_type,
                        valid->display_name,
                        clock_(),
                        std::nullopt,
                        std::nullopt};
  const std::string user_id = user.id;
  auto approving = repo_->approve_pairing(code, user);
  auto approved = co_await std::move(approving);
  if (!approved) co_return std::unexpected(pairing_db_error(std::move(approved.error())));
  base::log::info(
      kPairingTarget, "pairing approved, user created",
      {{"code", code}, {"user_id", user_id}, {"platform_user_id", user.platform_user_id}});
  api_types::UserAuthorizedPayload payload{user_id, std::move(user.platform_user_id),
                                           std::move(user.platform_type),
                                           std::move(user.display_name)};
  event_bus_->broadcast(api_types::make_event(kUserAuthorizedEvent, payload));
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> PairingService::reject_pairing(std::string code) {
  auto valid = co_await get_valid_pending_pairing(code);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto rejecting =
      repo_->update_pairing_status(code, pairing_status_text(api_types::PairingStatus::Rejected));
  auto rejected = co_await std::move(rejecting);
  if (!rejected) co_return std::unexpected(pairing_db_error(std::move(rejected.error())));
  base::log::info(kPairingTarget, "pairing rejected", {{"code", code}});
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<std::vector<PairingCodeRow>>> PairingService::get_pending_pairings() {
  auto reading = repo_->get_pending_pairings();
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(pairing_db_error(std::move(rows.error())));
  const std::int64_t now = clock_();
  std::vector<PairingCodeRow> out;
  for (auto& row : *rows) {
    if (row.expires_at > now) out.push_back(std::move(row));
  }
  co_return out;
}

}  // namespace quroui::channel
