// A test stand-in for the event bus: keeps every event published through
// it, from any thread, for the test to read back. Test code only.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "quroui_api_types/websocket.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::realtime {

class RecordingBroadcaster final : public EventBroadcaster {
 public:
  void broadcast(api_types::WsMessage message) override {
    if (on_broadcast) on_broadcast(message);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(message));
  }
  std::vector<api_types::WsMessage> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Called on the publishing thread before an event is kept, outside the
  // recorder's lock: a test can hold a publisher there. Set it before
  // anything publishes.
  std::function<void(const api_types::WsMessage&)> on_broadcast;
  // The data of every event, in publication order.
  std::vector<base::Json> payloads() const {
    std::vector<base::Json> out;
    for (const auto& e : events()) out.push_back(e.data);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<api_types::WsMessage> events_;
};

}  // namespace quroui::realtime
