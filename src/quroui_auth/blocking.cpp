#include "quroui_auth/blocking.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>

namespace quroui::auth {

namespace asio = boost::asio;

namespace {

asio::thread_pool& pool() {
  static asio::thread_pool instance(std::max(2u, std::thread::hardware_concurrency()));
  return instance;
}

}  // namespace

base::Task<void> run_blocking(std::function<void()> job) {
  std::exception_ptr failure;
  auto token = asio::use_awaitable;
  auto initiation = [&](auto handler) {
    // The awaiting coroutine's executor keeps counting the job as its work.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(pool().get_executor(), [&, work, handler = std::move(handler)]() mutable {
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(work, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(token), void()>(initiation, token);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quroui::auth
