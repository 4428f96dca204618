#include "quroui_db/write_turn.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quroui::db {
namespace {

using namespace std::chrono_literals;
using Clock = WriteTurn::Clock;

void wait_for_line(const WriteTurn& turn, std::size_t n) {
  while (turn.waiting() != n) std::this_thread::yield();
}

// The turn passes in the order callers asked for it, a newcomer never takes
// it ahead of the line, and a caller whose deadline passes leaves the line
// without holding up those behind it.
TEST(WriteTurn, PassesInOrderOfArrivalAndDropsCallersOutOfTime) {
  WriteTurn turn;
  ASSERT_TRUE(turn.acquire(Clock::now()));  // free: no wait at all

  std::mutex mu;
  std::vector<int> order;
  auto writer = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      if (!turn.acquire(Clock::now() + 1h)) return false;
      {
        std::lock_guard lock(mu);
        order.push_back(id);
      }
      turn.release();
      return true;
    });
  };
  auto first = writer(1);
  wait_for_line(turn, 1);
  auto impatient =
      std::async(std::launch::async, [&] { return turn.acquire(Clock::now() + 50ms); });
  wait_for_line(turn, 2);
  auto last = writer(3);
  wait_for_line(turn, 3);

  EXPECT_FALSE(impatient.get());  // out of time while the turn was still held
  wait_for_line(turn, 2);
  EXPECT_FALSE(turn.acquire(Clock::now()));  // held, and others are in line
  turn.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(last.get());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(turn.acquire(Clock::now()));  // free again
  turn.release();
}

}  // namespace
}  // namespace quroui::db
