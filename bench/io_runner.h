// An io_context run by a pool of threads of its own, as the server runs its
// loop, for benchmarks whose background tasks must keep running between the
// benchmark thread's steps.
//
//   bench::IoRunner runner(2);
//   auto result = co_spawn(runner.io(), task(), asio::use_future).get();
//   runner.stop();  // once the tasks are meant to have ended
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace bench {

class IoRunner {
 public:
  explicit IoRunner(int threads) {
    for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() { stop(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  // Lets the threads finish once the tasks have run out of work, and joins
  // them. Tasks still pending after `grace` are abandoned with a note on
  // stderr (their coroutines are destroyed with the io_context): a
  // benchmark must end even when what it measures leaves a task hanging.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
    if (pool_.empty()) return;
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!io_.stopped()) {
      std::fprintf(stderr, "note: tasks still pending %lld ms after the end; abandoned\n",
                   static_cast<long long>(grace.count()));
      io_.stop();
    }
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  // Stops the loop at once, abandoning whatever is still pending on it (a
  // server's accept loop, a bridge that ends only with its bus), and joins
  // the threads.
  void stop_now() {
    if (pool_.empty()) return;
    work_.reset();
    io_.stop();
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> pool_;
};

}  // namespace bench
