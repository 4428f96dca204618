#include "quroui_realtime/broadcaster.h"

#include "base/logging.h"

namespace quroui::realtime {

namespace {
constexpr std::string_view kBroadcasterTarget = "quroui_realtime::broadcaster";
}

void BroadcastEventBus::broadcast(api_types::WsMessage message) {
  // Every subscriber is lossy, so the only refusal while the bus lives is
  // an empty audience; the message is still ours then.
  if (channel_.try_send(std::move(message)) == base::SendStatus::NoReceivers) {
    base::log::warn(kBroadcasterTarget, "broadcast failed: no active receivers",
                    {{"event_name", message.name}});
  }
}

}  // namespace quroui::realtime
