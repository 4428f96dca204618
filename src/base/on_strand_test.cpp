#include "base/on_strand.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/oneshot.h"

namespace base {
namespace {

namespace asio = boost::asio;

// Reads one byte from its socket, then closes it.
Task<int> on_strand_test_read(std::shared_ptr<asio::posix::stream_descriptor> pipe) {
  char byte = 0;
  auto [ec, n] =
      co_await pipe->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  pipe->close(ignored);
  co_return ec ? -1 : static_cast<int>(n);
}

TEST(OnStrand, TellsStrandsFromThePlainContext) {
  asio::io_context io;
  EXPECT_FALSE(is_strand(io.get_executor()));
  EXPECT_TRUE(is_strand(asio::make_strand(io.get_executor())));
  EXPECT_TRUE(is_strand(asio::make_strand(asio::any_io_executor(io.get_executor()))));
}

// The shape of an agent connection going away: its reader and its
// shutdown signal complete at the same moment on a context run by several
// threads. The winner cancels the loser while the loser's descriptor is
// being read and closed; without the strand this lands in a torn-down
// descriptor now and then.
TEST(OnStrand, ARaceWhoseSidesEndAtOnceOnManyThreadsIsSafe) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  int read_won = 0;
  int signal_won = 0;
  for (int round = 0; round < 2000; ++round) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(io, fds[0]);
    auto [tx, rx] = oneshot<bool>();
    auto race = [](std::shared_ptr<asio::posix::stream_descriptor> p,
                   OneshotReceiver<bool> r) -> Task<std::size_t> {
      auto reading = on_strand_test_read(std::move(p));
      auto racing = first_of(std::move(reading), r.recv());
      auto raced = co_await std::move(racing);
      co_return raced.index();
    };
    auto done = asio::co_spawn(io, race(pipe, std::move(rx)), asio::use_future);
    // Both sides are made ready from two threads at once.
    // The reader may already be gone: the write may fail, without a signal.
    std::thread writer([fd = fds[1]] { (void)::send(fd, "x", 1, MSG_NOSIGNAL); });
    (void)tx.send(true);
    writer.join();
    (done.get() == 0 ? read_won : signal_won) += 1;
    ::close(fds[1]);
  }
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_won + signal_won, 2000);
}

}  // namespace
}  // namespace base
