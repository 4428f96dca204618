// The messages the chat plugins take, stored before anything else happens
// to them (assistant_incoming_messages) and marked handled once they are
// answered or stored for their chat's next turn, so that a stop or a kill at
// any moment leaves each one to be handled after the restart, and a
// platform that delivers one again (a Telegram update whose read was not
// confirmed before the kill) does not have it handled twice.
//
// Which stored messages this process already has in hand (queued, or being
// handled) is kept in memory, so that taking up the stored ones again (when
// a plugin comes back) never hands one over twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/clock.h"
#include "quroui_db/repository/channel_repository.h"

namespace quroui::channel {

class ChannelIntake {
 public:
  // How long a handled message is remembered under its platform id. Past a
  // week Telegram may number its updates afresh, so an older id says
  // nothing about a new one.
  static constexpr std::chrono::hours kRepeatWindow{24 * 6};

  explicit ChannelIntake(std::shared_ptr<db::IChannelRepository> repository,
                         ChannelClock clock = system_channel_clock());

  // Stores `message` and sets its intake id; false when it repeats one its
  // platform delivered before (it is not to be handled again). When the
  // database fails the message goes on unstored (intake id 0), logged:
  // handled without the guarantee rather than dropped.
  base::Task<bool> keep(api_types::UnifiedIncomingMessage& message);

  // The message is answered: it is not taken up again. A database failure
  // is logged (it would be handled once more after a restart).
  base::Task<void> handled(std::int64_t intake_id);
  // Its handling was marked in the store by another write (a stored
  // follow-up): only this process's bookkeeping ends.
  void let_go(std::int64_t intake_id);

  // The stored messages not handled, oldest first, of the platforms
  // `deliverable` accepts, that this process does not have in hand yet;
  // they are in hand from now on. A body that no longer reads is logged
  // and marked handled (it cannot be handed over).
  base::Task<std::vector<api_types::UnifiedIncomingMessage>> take_unhandled(
      std::function<bool(api_types::PluginType)> deliverable);

 private:
  std::shared_ptr<db::IChannelRepository> repo_;
  ChannelClock clock_;
  std::mutex mu_;
  std::set<std::int64_t> in_hand_;
};

}  // namespace quroui::channel
