// An io_context run by a thread of its own for the whole of a test, so that
// tasks spawned detached (a transport's reader) keep running between the
// test's own awaited steps.
//
//   IoThread io;
//   auto answer = io.run(transport->request(...));   // blocks until done
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/task.h"

namespace quroui::testkit {

class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  // Lets the thread go once the spawned tasks have ended: release every
  // transport (which stops its reader) before this runs.
  ~IoThread() {
    work_.reset();
    thread_.join();
  }

  template <class T>
  T run(base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace quroui::testkit
