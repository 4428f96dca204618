// The registry of live WebSocket connections and the fan-out of events to
// them.
//
// Each registered connection is represented by the sending end of its
// bounded outbound queue. Pushing never waits for a client: a full queue
// drops a piece of a streamed answer for that connection only, and a queue
// whose send loop has ended gets its connection removed. Every other event
// (`is_droppable` is false: a turn's end, a status change, a question, a
// file that appeared) and every direct reply is kept, pushing out stream
// pieces before it and taken past the queue's room; a client that has
// stopped reading loses those too once even they no longer fit. Any drop
// opens a gap in that client's feed, which its queue closes with one
// REALTIME_BACKPRESSURE notice (see outbound_queue.h), the client's cue to
// read what it shows again; the warning is logged once per gap, at its
// first drop. The connection stays: whatever it lost, it is told.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/websocket.h"
#include "quroui_realtime/outbound_queue.h"
#include "quroui_realtime/types.h"

namespace quroui::realtime {

// The room of each connection's outbound queue.
inline constexpr std::size_t kOutboundQueueCapacity = 64;
// The text each connection's outbound queue may hold: a client that does not
// read costs at most this (and the batch its send loop is writing), however
// large the frames meant for it. Events are small, but a conversation
// record carries its `extra` (up to 256 KiB), so this holds a full queue of
// ordinary frames or a dozen of the largest.
inline constexpr std::size_t kOutboundQueueBytes = 4u << 20;
// What each connection's socket may hold unsent. The system would grow a
// slow client's send buffer to megabytes and take all the backlog there,
// where the queue never fills and the client never hears of its gap;
// bounded, a write waits, the queue fills behind it and the gap notice
// comes as for any full queue. A fast client's bytes leave at once, so the
// bound costs it nothing.
inline constexpr std::size_t kSocketUnsentBytes = 16u << 10;

// The session a connection was admitted under. A connection lives longer
// than any one request, so the credentials it opened with are asked again
// whenever a session may have ended (WebSocketManager::end_lapsed_sessions).
struct ClientSession {
  // True while the credentials still hold; safe to call from any thread.
  std::function<bool()> still_valid;
  // Set, before its queue is closed, once the session has ended: the
  // connection's send loop then tells the client and closes the socket.
  std::atomic<bool> ended{false};
};

// The registry entry of one connection.
struct ClientInfo {
  OutboundSender sender;
  std::shared_ptr<ClientSession> session;  // null: admitted for good
};

class WebSocketManager {
 public:
  WebSocketManager() = default;
  WebSocketManager(const WebSocketManager&) = delete;
  WebSocketManager& operator=(const WebSocketManager&) = delete;

  // Registers a connection by its queue's sending end, and the session it
  // was admitted under (null: one that never ends); returns its new id (1
  // for the first connection, never reused).
  ConnectionId add_client(OutboundSender sender, std::shared_ptr<ClientSession> session = nullptr);
  // Drops the entry, and with it the manager's sender. Unknown ids are
  // ignored silently.
  void remove_client(ConnectionId id);

  // Serialises `message` once and queues it to this one connection.
  void send_to(ConnectionId id, const api_types::WsMessage& message);
  // Queues an already serialised frame to one connection. A connection whose
  // queue is closed is removed; an unknown id drops the text silently; a
  // full queue drops it and opens a gap, warned as "outbound channel full,
  // raw message dropped" (REALTIME_SEND_FAILED) when the gap is new.
  void send_raw_to(ConnectionId id, std::string text);
  // Serialises `message` once and queues the same text to every connection.
  // A full queue drops it for that connection and opens a gap, warned as
  // "outbound channel full, broadcast message dropped"
  // (REALTIME_BACKPRESSURE) when the gap is new. Answers how many items
  // wait in the fullest queue afterwards.
  std::size_t broadcast_all(const api_types::WsMessage& message);
  // The broadcast's flow control: waits, at most `bound`, until no queue
  // holds more than `level` items, so that a client whose send loop was
  // held up for a moment (a busy thread, a preempted CPU) drains before the
  // next events are pushed instead of losing them. A queue still fuller
  // when `bound` has passed is exempt from further waits until it has
  // drained empty (logged "client did not drain in time"): a client that
  // does not keep up costs the others one wait, then drops as before.
  base::Task<void> wait_for_room(std::size_t level, std::chrono::milliseconds bound);
  // Opens a gap on every connection, after what is already queued for it,
  // for events lost before they reached the manager: each connection gets
  // one notice there, unless it already owes one.
  void mark_gap_all();

  // Asks every connection's session whether it still holds, and ends each
  // that does not: it is marked ended, removed from the registry and its
  // queue closed, so it receives no event from here on, and its send loop
  // then closes the socket. Called after a logout or a rotation of the
  // signing secret; waits for nothing. Answers how many ended.
  std::size_t end_lapsed_sessions();

  std::size_t client_count() const;
  bool contains(ConnectionId id) const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<ConnectionId, ClientInfo> clients;
  };

  Shard& shard_of(ConnectionId id) { return shards_[id.value % kShards]; }
  const Shard& shard_of(ConnectionId id) const { return shards_[id.value % kShards]; }
  void queue_to(ConnectionId id, OutboundItem item);
  // Removes the entry and hands it over, or nullopt for an unknown id.
  std::optional<ClientInfo> take_client(ConnectionId id);

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quroui::realtime
