#include "quroui_channel/plugin_tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "base/within.h"

namespace quroui::channel {

base::Watch<bool> spawn_plugin_task(boost::asio::any_io_executor executor, base::Task<void> task) {
  auto [publisher, done] = base::make_watch<bool>();
  // The publisher lives in the frame: however the task ends, dropping it
  // settles the watch.
  auto run = [](base::Task<void> body, base::WatchPublisher<bool> finished) -> base::Task<void> {
    co_await std::move(body);
    finished.publish(true);
  };
  boost::asio::co_spawn(executor, run(std::move(task), std::move(publisher)),
                        boost::asio::detached);
  return done;
}

base::Task<void> await_plugin_task(std::optional<base::Watch<bool>> done,
                                   std::chrono::milliseconds limit) {
  if (!done) co_return;
  auto settled = done->wait();
  (void)co_await base::within(std::move(settled), limit);
}

}  // namespace quroui::channel
