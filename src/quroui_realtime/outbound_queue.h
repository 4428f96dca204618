// The outbound queue of one WebSocket connection: a bounded first-in
// first-out queue of already serialised frames, with one sending end (held
// by the connection manager) and one receiving end (the connection's send
// loop).
//
// Pushing never waits: a full queue (as many items as it has room for, or
// an item that would take its bytes past their bound) refuses the item, and a queue whose
// receiving end is gone reports itself closed. A kept frame first pushes
// out droppable ones, and is taken past the queue's room up to
// kKeptOverCapacity times it (and twice its bytes); beyond that it is
// refused like any other. Once the sending end is gone the receiver drains
// what is left and then sees the end of the queue.
//
// A refused item leaves a gap in what the client sees. The queue remembers
// where the gap is (after the items accepted before the first refusal) and
// the receiver hands out the queue's gap notice exactly there: after those
// items, before any item accepted later, and also when nothing more is ever
// pushed (before the end of the queue). One gap gives one notice however
// many items it loses; refusals while the notice is still owed belong to the
// same gap and move the notice to after them (a client that re-reads at the
// notice has then missed nothing since), and a refusal after the notice went
// out opens a new one. The notice takes no room in the queue.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/task.h"

namespace base {
class Wakeup;
}

namespace quroui::realtime {

// One outbound item: the complete text of one frame. Shared, so that a
// broadcast to many connections serialises and allocates the text once.
using OutboundItem = std::shared_ptr<const std::string>;

enum class PushResult {
  Accepted,
  // Refused for want of room; the item is lost and a new gap opens here.
  Full,
  // Refused for want of room while the notice of an earlier gap is still
  // owed; the item is lost within that gap.
  FullInOpenGap,
  // The receiving end is gone.
  Closed,
};

// Whether a frame may be lost for a client that falls behind.
enum class Frame { Droppable, Kept };

// How far past its room a queue takes kept frames.
inline constexpr std::size_t kKeptOverCapacity = 16;

// The gap notice of every connection: the "realtime.error" event with code
// REALTIME_BACKPRESSURE, serialised once for the process.
OutboundItem backpressure_notice();

namespace detail {
struct QueueState;
}

// A view of one queue for the broadcast's flow control: whether it is
// fuller than a level, and a wake-up once it has drained to that level. A
// queue whose client was waited for and did not drain in time is exempt
// until it has drained empty: nothing waits for it meanwhile.
class OutboundWatch {
 public:
  OutboundWatch() = default;
  explicit OutboundWatch(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

  // Arms `signal` to be raised once no more than `level` items wait, and
  // answers true; false, arming nothing, when that is already so or the
  // queue is exempt or closed.
  bool arm_room(std::size_t level, std::shared_ptr<base::Wakeup> signal) const;
  // Exempts the queue (see above) and disarms it.
  void exempt() const;

 private:
  std::shared_ptr<detail::QueueState> state_;
};

class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  OutboundSender(OutboundSender&&) noexcept = default;
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  ~OutboundSender();

  // Queues `item` without waiting; safe from any thread. When accepted and
  // `queued` is given, it receives how many items wait in the queue now (0
  // for an exempt queue, which nobody waits for).
  // A kept frame pushes out droppable ones first (see above).
  PushResult try_push(OutboundItem item, std::size_t* queued = nullptr,
                      Frame frame = Frame::Droppable) const;
  OutboundWatch watch() const { return OutboundWatch(state_); }
  // Opens a gap after everything queued so far, for items lost before they
  // reached this queue. True when a new gap opened; false when a notice is
  // already owed (the loss joins that gap, whose notice moves to after
  // everything queued) or the receiving end is gone.
  bool mark_gap() const;
  // Ends the queue from this side at once: what waits is discarded, further
  // pushes report Closed and the receiver sees the end of the queue (its
  // pending pop answers nullopt). For a connection that must receive
  // nothing more.
  void close() const;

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

  // The next item (the gap notice where a gap is); nullopt once the sender
  // is gone and nothing is left, after `close`, or when the awaiting
  // coroutine is cancelled.
  base::Task<std::optional<OutboundItem>> pop();
  // The next item if one is waiting, without waiting.
  std::optional<OutboundItem> try_pop();
  // Refuses further pushes (they report Closed) and discards what waits,
  // an owed notice included.
  void close();
  // How many pushes were refused in the gap whose notice was handed out
  // last (0 for a gap opened by `mark_gap` alone).
  std::size_t dropped_in_last_gap() const;

 private:
  std::shared_ptr<detail::QueueState> state_;
};

// A new queue with room for `capacity` items (at least 1) holding at most
// `max_bytes` of text together, handing out `gap_notice` for each gap. An
// empty queue takes one item of any size, so no frame is too large to be
// sent at all; the bytes bound what piles up behind it.
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(
    std::size_t capacity, OutboundItem gap_notice = backpressure_notice(),
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace quroui::realtime
