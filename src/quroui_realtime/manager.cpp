#include "quroui_realtime/manager.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/logging.h"
#include "base/wakeup.h"
#include "base/within.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::realtime {

namespace {

constexpr std::string_view kManagerTarget = "quroui_realtime::manager";

// The compact text of an envelope; nullopt (with the reason) when it cannot
// be written.
std::optional<std::string> serialize(const api_types::WsMessage& message, std::string& why) {
  try {
    std::string text;
    text.reserve(128);
    if (message.data_text) {
      text += R"({"name":)";
      base::append_json_string(text, message.name);
      text += R"(,"data":)";
      text += *message.data_text;
      text += '}';
      return text;
    }
    base::append_json(text, message);
    return text;
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

}  // namespace

ConnectionId WebSocketManager::add_client(OutboundSender sender,
                                          std::shared_ptr<ClientSession> session) {
  const ConnectionId id{next_id_.fetch_add(1, std::memory_order_relaxed)};
  {
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mu);
    shard.clients.emplace(id, ClientInfo{std::move(sender), std::move(session)});
  }
  base::log::debug(kManagerTarget, "client added", {{"id", id.to_string()}});
  return id;
}

std::optional<ClientInfo> WebSocketManager::take_client(ConnectionId id) {
  auto& shard = shard_of(id);
  std::unique_lock lock(shard.mu);
  auto it = shard.clients.find(id);
  if (it == shard.clients.end()) return std::nullopt;
  ClientInfo taken = std::move(it->second);
  shard.clients.erase(it);
  return taken;
}

void WebSocketManager::remove_client(ConnectionId id) {
  std::optional<ClientInfo> removed = take_client(id);
  if (!removed) return;
  // The sender goes (and the send loop learns it) outside the shard lock.
  removed.reset();
  base::log::debug(kManagerTarget, "client removed", {{"conn_id", id.to_string()}});
}

void WebSocketManager::send_to(ConnectionId id, const api_types::WsMessage& message) {
  std::string why;
  auto text = serialize(message, why);
  if (!text) {
    base::log::warn(kManagerTarget, "failed to serialize unicast message",
                    {{"conn_id", id.to_string()}, {"error", why}});
    return;
  }
  send_raw_to(id, std::move(*text));
}

void WebSocketManager::send_raw_to(ConnectionId id, std::string text) {
  queue_to(id, std::make_shared<const std::string>(std::move(text)));
}

void WebSocketManager::queue_to(ConnectionId id, OutboundItem item) {
  PushResult result;
  {
    auto& shard = shard_of(id);
    std::shared_lock lock(shard.mu);
    auto it = shard.clients.find(id);
    if (it == shard.clients.end()) return;
    // A direct reply (an error, an answer to the client) is never lost.
    result = it->second.sender.try_push(std::move(item), nullptr, Frame::Kept);
  }
  switch (result) {
    case PushResult::Accepted:
      break;
    case PushResult::Full:
      base::log::warn(kManagerTarget, "outbound channel full, raw message dropped",
                      {{"conn_id", id.to_string()}, {"code", "REALTIME_SEND_FAILED"}});
      break;
    case PushResult::FullInOpenGap:
      break;  // warned at the gap's first drop
    case PushResult::Closed:
      remove_client(id);
      break;
  }
}

std::size_t WebSocketManager::broadcast_all(const api_types::WsMessage& message) {
  std::string why;
  auto text = serialize(message, why);
  if (!text) {
    base::log::warn(kManagerTarget, "failed to serialize broadcast message", {{"error", why}});
    return 0;
  }
  const OutboundItem item = std::make_shared<const std::string>(std::move(*text));
  const Frame frame = is_droppable(message) ? Frame::Droppable : Frame::Kept;
  std::vector<ConnectionId> closed;
  std::size_t fullest = 0;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, info] : shard.clients) {
      std::size_t queued = 0;
      switch (info.sender.try_push(item, &queued, frame)) {
        case PushResult::Accepted:
          fullest = std::max(fullest, queued);
          break;
        case PushResult::Full:
          base::log::warn(kManagerTarget, "outbound channel full, broadcast message dropped",
                          {{"conn_id", id.to_string()}, {"code", "REALTIME_BACKPRESSURE"}});
          break;
        case PushResult::FullInOpenGap:
          break;  // warned at the gap's first drop
        case PushResult::Closed:
          closed.push_back(id);
          break;
      }
    }
  }
  // Removal takes the write locks, so it waits until the iteration is over.
  for (ConnectionId id : closed) remove_client(id);
  return fullest;
}

base::Task<void> WebSocketManager::wait_for_room(std::size_t level,
                                                 std::chrono::milliseconds bound) {
  auto signal = std::make_shared<base::Wakeup>();
  std::vector<std::pair<ConnectionId, OutboundWatch>> waiting;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, info] : shard.clients) {
      OutboundWatch watch = info.sender.watch();
      if (watch.arm_room(level, signal)) waiting.emplace_back(id, std::move(watch));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Re-arming checks each queue again: one that drained is dropped, one
    // that drained and filled again (a direct reply) is waited for anew.
    std::erase_if(waiting,
                  [&](const auto& entry) { return !entry.second.arm_room(level, signal); });
    if (waiting.empty()) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto woken =
        base::within(signal->wait(), std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    co_await std::move(woken);
  }
  for (const auto& [id, watch] : waiting) {
    watch.exempt();
    base::log::debug(kManagerTarget, "client did not drain in time, no longer waited for",
                     {{"conn_id", id.to_string()}});
  }
}

void WebSocketManager::mark_gap_all() {
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    // A closed queue refuses the gap; the next push to it removes the entry.
    for (const auto& [id, info] : shard.clients) info.sender.mark_gap();
  }
}

std::size_t WebSocketManager::end_lapsed_sessions() {
  std::vector<ConnectionId> lapsed;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, info] : shard.clients) {
      if (info.session && info.session->still_valid && !info.session->still_valid()) {
        lapsed.push_back(id);
      }
    }
  }
  std::size_t count = 0;
  for (ConnectionId id : lapsed) {
    std::optional<ClientInfo> ended = take_client(id);
    if (!ended) continue;  // closed meanwhile
    // Marked before the queue closes, so the send loop that wakes to the
    // closed queue knows why.
    ended->session->ended = true;
    ended->sender.close();
    ++count;
    base::log::info(kManagerTarget, "websocket session ended, closing",
                    {{"conn_id", id.to_string()}});
  }
  return count;
}

std::size_t WebSocketManager::client_count() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.clients.size();
  }
  return n;
}

bool WebSocketManager::contains(ConnectionId id) const {
  const auto& shard = shard_of(id);
  std::shared_lock lock(shard.mu);
  return shard.clients.contains(id);
}

}  // namespace quroui::realtime
