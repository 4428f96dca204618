#include "quroui_app/bootstrap/parent_exit.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellixcore::bootstrap {

base::Task<void> wait_for_parent_exit(std::uint32_t expected_parent) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (static_cast<std::uint32_t>(::getppid()) == expected_parent) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace pellixcore::bootstrap
