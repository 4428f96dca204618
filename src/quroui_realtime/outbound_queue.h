// The outbound queue of one WebSocket connection: a bounded first-in
// first-out queue of already serialised frames, with one sending end (held
// by the connection manager) and one receiving end (the connection's send
// loop).
//
// Pushing never waits: a full queue refuses the item, and a queue whose
// receiving end is gone reports itself closed. Once the sending end is gone
// the receiver drains what is left and then sees the end of the queue.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/task.h"

namespace quroui::realtime {

// One outbound item: the complete text of one frame. Shared, so that a
// broadcast to many connections serialises and allocates the text once.
using OutboundItem = std::shared_ptr<const std::string>;

enum class PushResult { Accepted, Full, Closed };

namespace detail {
struct QueueState;
}

class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  OutboundSender(OutboundSender&&) noexcept = default;
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  ~OutboundSender();

  // Queues `item` without waiting; safe from any thread.
  PushResult try_push(OutboundItem item) const;

 private:
  void release();
  std::shared_ptr<detail::QueueState> state_;
};

class OutboundReceiver {
 public:
  OutboundReceiver() = default;
  explicit OutboundReceiver(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
  ~OutboundReceiver();

  // The next item; nullopt once the sender is gone and the queue is empty,
  // after `close`, or when the awaiting coroutine is cancelled.
  base::Task<std::optional<OutboundItem>> pop();
  // The next item if one is waiting, without waiting.
  std::optional<OutboundItem> try_pop();
  // Refuses further pushes (they report Closed) and discards what waits.
  void close();

 private:
  std::shared_ptr<detail::QueueState> state_;
};

// A new queue with room for `capacity` items (at least 1).
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity);

}  // namespace quroui::realtime
