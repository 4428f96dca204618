// The in-process event bus: every service publishes named events with a JSON
// payload through `EventBroadcaster`; subscribers (in production one: the
// bridge to the WebSocket clients) receive every event published after they
// subscribed, in order.
//
// Publishing never waits. What a subscriber that falls behind loses is
// chosen: only the pieces of an answer being streamed (`is_droppable`) are
// ever dropped, the oldest first, once more than `capacity` of them wait
// for it; every other event (a turn's end, a status change, a question to
// the user) stays queued, so a burst of stream frames never costs a client
// the end of a turn. The receive at the place of a loss reports how many
// were lost (`Lagged`), then goes on with the next event held. Only past
// kKeptCeiling events held at once (a subscriber that stopped reading) are
// the oldest events of any kind dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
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

// Whether `message` is a piece of a streamed answer (a "message.stream"
// chunk of text or of thinking), which a later reload of the conversation
// shows whole: the only kind of event the realtime hub drops for a client
// that falls behind.
bool is_droppable(const api_types::WsMessage& message);

// Why a receive returned no event: Lagged (`missed` events were dropped
// here before this receiver read them) or Closed (the bus is gone and every
// event has been read).
using RecvError = base::RecvError;

namespace detail {
struct BusState;
struct BusSubscriber;
}  // namespace detail

// A receiver of the bus: sees every event published after it was created.
class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(std::shared_ptr<detail::BusState> bus,
                    std::shared_ptr<detail::BusSubscriber> self);
  EventSubscription(EventSubscription&&) noexcept = default;
  EventSubscription& operator=(EventSubscription&& other) noexcept;
  ~EventSubscription();

  // The next event, Lagged where events were dropped (the following receive
  // goes on with the next event held), or Closed once the bus is gone and
  // every event was read. A cancelled wait reports Closed.
  base::Task<std::expected<api_types::WsMessage, RecvError>> recv();
  // The same without waiting; nullopt when no event is pending.
  std::optional<std::expected<api_types::WsMessage, RecvError>> try_recv();

 private:
  void release();
  std::shared_ptr<detail::BusState> bus_;
  std::shared_ptr<detail::BusSubscriber> self_;
};

class BroadcastEventBus final : public EventBroadcaster {
 public:
  // The system builds one bus with this capacity.
  static constexpr std::size_t kDefaultCapacity = 256;

  // A bus holding at most `capacity` (at least 1) events per subscriber;
  // nobody is subscribed yet.
  // Events of any kind one subscriber may have waiting before the oldest
  // are dropped whatever they are.
  static constexpr std::size_t kKeptCeiling = 16384;

  // A bus holding at most `capacity` (at least 1) stream pieces per
  // subscriber; nobody is subscribed yet.
  explicit BroadcastEventBus(std::size_t capacity = kDefaultCapacity);
  ~BroadcastEventBus() override;
  BroadcastEventBus(const BroadcastEventBus&) = delete;
  BroadcastEventBus& operator=(const BroadcastEventBus&) = delete;

  // A new receiver of every event broadcast after this call.
  EventSubscription subscribe();
  // The number of live receivers.
  std::size_t subscriber_count() const;

  // Drops the event with the warning "broadcast failed: no active
  // receivers" when nobody is subscribed.
  void broadcast(api_types::WsMessage message) override;

 private:
  std::shared_ptr<detail::BusState> state_;
};

}  // namespace quroui::realtime
