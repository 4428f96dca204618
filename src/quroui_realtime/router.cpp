#include "quroui_realtime/router.h"

#include "base/logging.h"

namespace quroui::realtime {

base::http::Router ws_routes(std::shared_ptr<const WsHandlerState> state) {
  base::http::Router router;
  router.get("/ws", ws_upgrade_handler(std::move(state)));
  return router;
}

base::Task<void> run_event_bridge(EventSubscription subscription,
                                  std::shared_ptr<WebSocketManager> manager) {
  for (;;) {
    auto event = co_await subscription.recv();
    if (event) {
      manager->broadcast_all(*event);
      continue;
    }
    if (event.error().kind == RecvError::Kind::Closed) co_return;
    base::log::warn("quroui_realtime::router", "event bridge lagged behind the bus, events dropped",
                    {{"missed", event.error().missed}});
    manager->mark_gap_all();
  }
}

}  // namespace quroui::realtime
