#include "quroui_app/deferred_startup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/logging.h"
#include "base/on_strand.h"
#include "quroui_app/bootstrap/startup_timeline.h"

namespace quroui::app {
namespace {

constexpr std::string_view kDeferredTarget = "quroui_app::deferred_startup";

base::Task<void> wait_for_all(std::vector<base::Watch<bool>> ended) {
  for (const auto& watch : ended) co_await watch.wait();
}

}  // namespace

void DeferredStartup::spawn(const boost::asio::any_io_executor& executor, std::string name,
                            base::Task<void> work) {
  auto [ended, ended_watch] = base::make_watch<bool>();
  {
    std::lock_guard lock(mu_);
    ended_.push_back(std::move(ended_watch));
  }
  boost::asio::co_spawn(
      executor, std::move(work),
      [name = std::move(name),
       ended = std::move(ended)](const std::exception_ptr& failure) mutable {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            base::log::warn(kDeferredTarget, "start-up stage failed",
                            {{"stage", name}, {"error", e.what()}});
          } catch (...) {
            base::log::warn(kDeferredTarget, "start-up stage failed", {{"stage", name}});
          }
        }
        pellixcore::bootstrap::startup_stage(name + " done");
        ended.publish(true);
      });
}

base::Task<bool> DeferredStartup::join(std::chrono::milliseconds limit) {
  std::vector<base::Watch<bool>> ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
  }
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await base::first_of(wait_for_all(std::move(ended)),
                                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

}  // namespace quroui::app
