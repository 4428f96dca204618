// Test helpers for the coroutine primitives of base (channels, locks):
// a loop the test steps by hand, so that "still waiting" is an observable
// state, and a spawned task whose outcome the test reads and whose
// coroutine it can cancel. Test code only.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/blocking.h"
#include "base/task.h"

namespace base::async_test {

// A single-threaded io_context stepped with poll(); kept from stopping
// when it runs out of work between steps.
struct SteppedLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  void poll() { io.poll(); }
};

// A task spawned on a SteppedLoop. `result` is set when it returned (an
// empty std::monostate for a Task<void>), `error` when it threw.
template <class R>
class Spawned {
 public:
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  Spawned(SteppedLoop& loop, Task<R> task) {
    boost::asio::co_spawn(loop.io, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              cancel_.slot(), [this](std::exception_ptr e, auto... r) {
                                if (e) {
                                  error = e;
                                } else {
                                  result.emplace(std::move(r)...);
                                }
                              }));
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool done() const { return result.has_value() || error != nullptr; }
  // Whether it ended by throwing operation_aborted, as a cancelled Asio
  // operation does.
  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  void cancel_now() { cancel_.emit(boost::asio::cancellation_type::terminal); }

  std::optional<Value> result;
  std::exception_ptr error;

 private:
  boost::asio::cancellation_signal cancel_;
};

// Runs `io` on `threads` threads until it runs out of work.
inline void run_on_threads(boost::asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
}

// Waits (at most 30 s, for a job that never ends) until no job of the
// blocking pool is in flight. A job still running hands its completion
// back to the loop that started it, so call this before that loop is
// destroyed, and again once it is stopped and its threads are joined: a
// coroutine resumed by a timer right after the first wait could have
// started a job that would otherwise outlive the loop.
inline void wait_for_blocking_jobs() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (base::blocking_jobs_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An io_context run by a thread of its own for the object's lifetime, as
// the server runs its loop: tasks spawned there (a process's reader, a
// watcher) keep going between the test's calls. Stopping it at the end
// destroys whatever is still suspended there.
class BackgroundLoop {
 public:
  BackgroundLoop() : runner_([this] { io_.run(); }) {}
  ~BackgroundLoop() {
    // Waited for again once the loop is stopped: a task resumed by a timer
    // right after the first wait may have started a job, whose completion
    // must find the loop stopped but not yet destroyed.
    work_.reset();
    wait_for_blocking_jobs();
    io_.stop();
    runner_.join();
    wait_for_blocking_jobs();
  }
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Runs `task` on the loop and waits for its result.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread runner_;
};

}  // namespace base::async_test
