// A server-side WebSocket after the upgrade, as feature code sees it.
//
// Threading: every call must come from a coroutine running on the
// connection's executor, i.e. the upgrade handler itself or a coroutine it
// spawns on `co_await boost::asio::this_coro::executor`. One read and one
// write may be pending at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/task.h"

namespace base::http {

struct Peer;

class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~WebSocket() = default;

  // The next message, or nullopt once the connection is closed (by the peer,
  // by `close`, by the server shutting down, or on any error). A message over
  // the read limit closes the connection with 1009 as soon as it passes the
  // limit, and read answers nullopt at once: the close handshake goes on by
  // itself, discarding the rest of the message unread, so a peer that never
  // answers the close holds nothing up.
  virtual Task<std::optional<Message>> read() = 0;
  // Sends one text frame; false when the connection is closed.
  virtual Task<bool> write_text(std::string text) = 0;
  // Sends each text as one text frame, in order, and hands them to the
  // network together: a batch goes out in as few packets as it fits in.
  // False when the connection is closed; the frames before the failure may
  // have been sent.
  virtual Task<bool> write_texts(std::span<const std::shared_ptr<const std::string>> texts) = 0;
  // Sends a close frame with `code` and `reason` (best effort).
  virtual Task<void> close(std::uint16_t code, std::string reason) = 0;
  // Sends a close frame without a status code or reason (an empty close
  // payload, which the peer reads as 1005 "no status"), best effort.
  virtual Task<void> close_without_status() = 0;
  // Bounds the bytes the system holds for the peer that have not yet gone
  // out on the network: past it a write waits. A peer that reads slowly
  // then holds its backlog up in the writer's own queue, where it can be
  // seen, instead of in a send buffer the system grows to megabytes.
  virtual void set_unsent_limit(std::size_t bytes) = 0;
  // Largest message `read` accepts, in bytes.
  virtual void set_read_limit(std::size_t bytes) = 0;
  virtual const Peer& peer() const = 0;
  // The subprotocol agreed in the handshake, empty when none.
  virtual const std::string& subprotocol() const = 0;
};

// Runs the conversation over an upgraded connection; the connection closes
// when it returns.
using UpgradeHandler = std::function<Task<void>(std::shared_ptr<WebSocket>)>;

}  // namespace base::http
