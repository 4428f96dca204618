#include "quroui_channel/receive_loop.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "quroui_channel/plugin_tasks.h"

namespace quroui::channel {

base::Task<ReceiveLoopHandle> spawn_receive_loop(base::WatchPublisher<bool> shutdown,
                                                 base::Task<void> loop) {
  ReceiveLoopHandle handle;
  handle.done = spawn_plugin_task(co_await boost::asio::this_coro::executor, std::move(loop));
  handle.shutdown.emplace(std::move(shutdown));
  co_return handle;
}

base::Task<void> stop_receive_loop(ReceiveLoopHandle& handle, std::chrono::milliseconds limit) {
  if (handle.shutdown) {
    handle.shutdown->publish(true);
    handle.shutdown.reset();
  }
  co_await await_plugin_task(std::exchange(handle.done, std::nullopt), limit);
}

}  // namespace quroui::channel
