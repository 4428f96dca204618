// Wiring of the realtime hub into the application: the /ws route and the
// bridge that carries every bus event to the WebSocket clients.
//
//   auto bus = std::make_shared<BroadcastEventBus>();           // early, capacity 256
//   auto subscription = bus->subscribe();                        // before serving
//   auto manager = std::make_shared<WebSocketManager>();
//   co_spawn(io, run_event_bridge(std::move(subscription), manager), detached);
//   router.merge(ws_routes(std::make_shared<WsHandlerState>(...)));
#pragma once

#include <chrono>
#include <memory>

#include "base/http.h"
#include "base/task.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_realtime/handler.h"
#include "quroui_realtime/manager.h"

namespace quroui::realtime {

// GET /ws with `state`, without authentication middleware (credentials are
// checked on the open socket).
base::http::Router ws_routes(std::shared_ptr<const WsHandlerState> state);

// Hands every event of `subscription` to `manager.broadcast_all`, in bus
// order, until the bus is gone. When the bridge falls behind the bus and
// events are overwritten, it logs how many were lost, opens a gap on every
// connection (`manager.mark_gap_all`, so each client learns that its feed
// skipped events) and carries on with the oldest event still held, so one
// burst never silences the clients for good. Whenever a client's queue is
// half full after a push, the bridge yields to the executor first, so that
// the send loops drain the queues in time; when one is three quarters full
// it waits up to `kRoomWaitBound` for it to drain to half
// (`manager.wait_for_room`).
inline constexpr std::chrono::milliseconds kRoomWaitBound{20};
base::Task<void> run_event_bridge(EventSubscription subscription,
                                  std::shared_ptr<WebSocketManager> manager);

}  // namespace quroui::realtime
