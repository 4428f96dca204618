// The in-process event bus: every service publishes named events with a JSON
// payload through `EventBroadcaster`; subscribers (in production one: the
// bridge to the WebSocket clients) receive every event published after they
// subscribed, in order.
//
// The bus is a `base::Broadcast` channel whose subscribers are all lossy.
// Publishing never waits: when a subscriber has fallen `capacity` events
// behind, the oldest events are overwritten and its next receive reports how
// many it missed, then goes on with the oldest event still held.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "base/broadcast.h"
#include "base/task.h"
#include "quroui_api_types/websocket.h"

namespace quroui::realtime {

// Publishes a named event to whoever listens. Held by publishers as a shared
// pointer.
class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // Hands the event over without waiting; callers are never told whether
  // anybody received it.
  virtual void broadcast(api_types::WsMessage message) = 0;
};

// Why a receive returned no event: Lagged (`missed` events were overwritten
// before this receiver read them) or Closed (the bus is gone and every event
// has been read).
using RecvError = base::RecvError;

using EventChannel = base::Broadcast<api_types::WsMessage>;

// A receiver of the bus: sees every event published after it was created.
class EventSubscription {
 public:
  EventSubscription() = default;
  explicit EventSubscription(EventChannel::Receiver receiver) : receiver_(std::move(receiver)) {}

  // The next event, Lagged when events were lost since the last receive
  // (the following receive goes on with the oldest event still held), or
  // Closed once the bus is gone. A cancelled wait reports Closed.
  base::Task<std::expected<api_types::WsMessage, RecvError>> recv() { return receiver_.recv(); }
  // The same without waiting; nullopt when no event is pending.
  std::optional<std::expected<api_types::WsMessage, RecvError>> try_recv() {
    return receiver_.try_recv();
  }

 private:
  EventChannel::Receiver receiver_;
};

class BroadcastEventBus final : public EventBroadcaster {
 public:
  // The system builds one bus with this capacity.
  static constexpr std::size_t kDefaultCapacity = 256;

  // A bus holding at most `capacity` (at least 1) events per subscriber;
  // nobody is subscribed yet.
  explicit BroadcastEventBus(std::size_t capacity = kDefaultCapacity) : channel_(capacity) {}

  // A new receiver of every event broadcast after this call.
  EventSubscription subscribe() { return EventSubscription(channel_.subscribe()); }
  // The number of live receivers.
  std::size_t subscriber_count() const { return channel_.subscriber_count(); }

  // Drops the event with the warning "broadcast failed: no active
  // receivers" when nobody is subscribed.
  void broadcast(api_types::WsMessage message) override;

 private:
  EventChannel channel_;
};

}  // namespace quroui::realtime
