#include "quroui_realtime/router.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"

namespace quroui::realtime {

base::http::Router ws_routes(std::shared_ptr<const WsHandlerState> state) {
  base::http::Router router;
  router.get("/ws", ws_upgrade_handler(std::move(state)));
  return router;
}

base::Task<void> run_event_bridge(EventSubscription subscription,
                                  std::shared_ptr<WebSocketManager> manager) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto event = co_await subscription.recv();
    if (event) {
      // A receive that finds events held does not suspend, so a burst
      // taken off the bus in one go would fill a client's queue before its
      // send loop ran once. Once a queue is half full the bridge steps
      // back behind the send loops, which then take what waits; once it is
      // three quarters full (its send loop held up), the bridge waits a
      // moment for it to drain.
      const std::size_t fullest = manager->broadcast_all(*event);
      if (fullest >= kOutboundQueueCapacity * 3 / 4) {
        co_await manager->wait_for_room(kOutboundQueueCapacity / 2, kRoomWaitBound);
      } else if (fullest >= kOutboundQueueCapacity / 2) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      continue;
    }
    if (event.error().kind == RecvError::Kind::Closed) co_return;
    base::log::warn("quroui_realtime::router", "event bridge lagged behind the bus, events dropped",
                    {{"missed", event.error().missed}});
    manager->mark_gap_all();
  }
}

}  // namespace quroui::realtime
