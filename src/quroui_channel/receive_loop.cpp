#include "quroui_channel/receive_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/within.h"

namespace quroui::channel {
namespace {

base::Task<void> run_then_report(base::Task<void> loop, base::WatchPublisher<bool> finished) {
  co_await std::move(loop);
  finished.publish(true);
}

}  // namespace

base::Task<ReceiveLoopHandle> spawn_receive_loop(base::WatchPublisher<bool> shutdown,
                                                 base::Task<void> loop) {
  auto [done_publisher, done] = base::make_watch<bool>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        run_then_report(std::move(loop), std::move(done_publisher)),
                        boost::asio::detached);
  ReceiveLoopHandle handle;
  handle.shutdown.emplace(std::move(shutdown));
  handle.done = std::move(done);
  co_return handle;
}

base::Task<void> stop_receive_loop(ReceiveLoopHandle& handle, std::chrono::milliseconds limit) {
  if (handle.shutdown) {
    handle.shutdown->publish(true);
    handle.shutdown.reset();
  }
  if (handle.done) {
    auto done = handle.done->wait();
    (void)co_await base::within(std::move(done), limit);
    handle.done.reset();
  }
}

}  // namespace quroui::channel
