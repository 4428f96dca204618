// PairingService decides who may talk to the agents through a chat bot: a
// chat user is authorized while an authorized-user row exists for (platform
// user id, platform name); an unknown sender is issued a six-digit code,
// valid for ten minutes, that the administrator approves or rejects. It
// keeps no state of its own; every change the UI must see is broadcast
// ("channel.pairing-requested", "channel.user-authorized").
//
// Atomicity: a request expires the sender's older pending codes and stores
// the new one in one write transaction, and an approval creates the user and
// marks the code approved in one: a failure changes nothing. A drawn code
// that is already stored (of any status) is drawn again, at most
// kPairingCodeRedraws times.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_channel/clock.h"
#include "quroui_channel/error.h"
#include "quroui_db/repository/channel_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::channel {

inline constexpr std::string_view kPairingRequestedEvent = "channel.pairing-requested";
inline constexpr std::string_view kUserAuthorizedEvent = "channel.user-authorized";
inline constexpr std::int64_t kPairingCodeLifetimeMs = 600'000;
inline constexpr int kPairingCodeRedraws = 5;

// Four bytes of the operating system's random source, or its error text.
using PairingRandomSource = std::function<std::expected<std::uint32_t, std::string>()>;
PairingRandomSource os_pairing_random_source();

// The random value modulo 1,000,000, zero-padded to exactly six digits.
std::string format_pairing_code(std::uint32_t random);
// A fresh code from the OS random source; InvalidConfig "RNG failure: {}"
// when the source fails.
ChannelResult<std::string> generate_pairing_code();

class PairingService {
 public:
  PairingService(std::shared_ptr<db::IChannelRepository> repository,
                 std::shared_ptr<realtime::EventBroadcaster> event_bus,
                 ChannelClock clock = system_channel_clock(),
                 PairingRandomSource random = os_pairing_random_source());

  // The new code.
  base::Task<ChannelResult<std::string>> request_pairing(std::string platform_user_id,
                                                         std::string platform,
                                                         std::optional<std::string> display_name);
  base::Task<ChannelResult<std::optional<db::models::AssistantUserRow>>> is_user_authorized(
      std::string platform_user_id, std::string platform);
  // The authorized-user row `user_id`, while that user is authorized.
  base::Task<ChannelResult<std::optional<db::models::AssistantUserRow>>> authorized_user(
      std::string user_id);
  // PairingCodeNotFound, PairingCodeAlreadyProcessed, or, at or after
  // expires_at, PairingCodeExpired (the row is then marked expired).
  base::Task<ChannelResult<db::models::PairingCodeRow>> get_valid_pending_pairing(std::string code);
  base::Task<ChannelResult<void>> approve_pairing(std::string code);
  base::Task<ChannelResult<void>> reject_pairing(std::string code);
  // Pending and not yet expired, newest request first.
  base::Task<ChannelResult<std::vector<db::models::PairingCodeRow>>> get_pending_pairings();

 private:
  ChannelResult<std::string> draw_code() const;

  std::shared_ptr<db::IChannelRepository> repo_;
  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  ChannelClock clock_;
  PairingRandomSource random_;
};

}  // namespace quroui::channel
