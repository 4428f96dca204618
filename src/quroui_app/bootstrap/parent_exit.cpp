#include "quroui_app/bootstrap/parent_exit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>

namespace pellixcore::bootstrap {

namespace {

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

base::Task<void> wait_for_parent_exit(std::uint32_t host_pid) {
  const auto pid = static_cast<pid_t>(host_pid);
  if (pid < 1) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // A process descriptor turns readable when the process ends; it names
    // that one process, so a reused pid cannot keep the server alive.
    boost::asio::posix::stream_descriptor watched(executor, fd);
    co_await watched.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                boost::asio::use_awaitable);
    co_return;
  }
  if (errno != ENOSYS && errno != EPERM) co_return;  // ESRCH: the host is already gone
  // Kernels without process descriptors: ask after the pid every 250 ms.
  boost::asio::steady_timer timer(executor);
  while (process_exists(pid)) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace pellixcore::bootstrap
