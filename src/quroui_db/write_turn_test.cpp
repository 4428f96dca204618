#include "quroui_db/write_turn.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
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
// it ahead of the line, and a caller whose patience runs out behind a holder
// leaves the line without holding up those behind it.
TEST(WriteTurn, PassesInOrderOfArrivalAndDropsCallersOutOfTime) {
  WriteTurn turn;
  ASSERT_TRUE(turn.acquire(0ms));  // free: no wait at all

  std::mutex mu;
  std::vector<int> order;
  auto writer = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      if (!turn.acquire(1h)) return false;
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
  auto impatient = std::async(std::launch::async, [&] { return turn.acquire(50ms); });
  wait_for_line(turn, 2);
  auto last = writer(3);
  wait_for_line(turn, 3);

  EXPECT_FALSE(impatient.get());  // out of time while the turn was still held
  wait_for_line(turn, 2);
  EXPECT_FALSE(turn.acquire(0ms));  // held, and others are in line
  turn.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(last.get());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(turn.acquire(0ms));  // free again
  turn.release();
}

// A line that keeps moving is waited out however long it is: patience
// counts from the last hand-over, not from the caller's arrival. Each of
// the writers ahead holds the turn for a small part of the patience, all of
// them together for longer than it.
TEST(WriteTurn, ALineThatKeepsMovingOutlastsThePatience) {
  constexpr auto kPatience = 2s;
  constexpr auto kHold = 100ms;
  constexpr int kAhead = 25;  // 2.5 s of holds in all
  WriteTurn turn;
  ASSERT_TRUE(turn.acquire(0ms));
  std::vector<std::future<bool>> ahead;
  for (int i = 0; i < kAhead; ++i) {
    ahead.push_back(std::async(std::launch::async, [&] {
      if (!turn.acquire(1h)) return false;
      std::this_thread::sleep_for(kHold);
      turn.release();
      return true;
    }));
    wait_for_line(turn, static_cast<std::size_t>(i) + 1);
  }
  const Clock::time_point arrived = Clock::now();
  auto last = std::async(std::launch::async, [&] { return turn.acquire(kPatience); });
  wait_for_line(turn, kAhead + 1);
  std::this_thread::sleep_for(kHold);
  turn.release();

  ASSERT_TRUE(last.get()) << "gave up while the line moved";
  EXPECT_GE(Clock::now() - arrived, kPatience) << "the line was not longer than the patience";
  turn.release();
  for (auto& writer : ahead) EXPECT_TRUE(writer.get());
}

// when_quiet tells once, when a release leaves nobody in line or ends the
// turn that many turns after the one held when it was asked; at once on a
// line that is quiet already.
TEST(WriteTurn, WhenQuietTellsAtTheFirstGapOrAfterItsTurns) {
  struct Case {
    const char* name;
    int writers_in_line;  // behind the holder, each releasing at once; -1: no holder
    std::uint64_t turns;
    int told_after;  // releases until told: 0 = at once
  };
  const Case cases[] = {
      {"a free line tells at once", -1, 5, 0},
      {"the holder alone tells at its release", 0, 5, 1},
      {"a line that empties tells at its last release", 2, 5, 3},
      {"a line that stays busy tells after its turns", 3, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTurn turn;
    // Which release a thread made (1 = the holder's): `quiet` runs on the
    // releasing thread, after the turn has gone on to the next writer.
    std::mutex mu;
    int releases = 0;
    std::map<std::thread::id, int> release_of;
    const auto releasing = [&] {
      {
        std::lock_guard lock(mu);
        release_of[std::this_thread::get_id()] = ++releases;
      }
      turn.release();
    };
    std::vector<std::future<void>> writers;
    if (c.writers_in_line >= 0) {
      ASSERT_TRUE(turn.acquire(0ms));
      for (int i = 0; i < c.writers_in_line; ++i) {
        writers.push_back(std::async(std::launch::async, [&] {
          ASSERT_TRUE(turn.acquire(1h));
          releasing();
        }));
        wait_for_line(turn, static_cast<std::size_t>(i + 1));
      }
    }
    int calls = 0;
    int told_at = -1;
    turn.when_quiet(c.turns, [&] {
      std::lock_guard lock(mu);
      ++calls;
      const auto it = release_of.find(std::this_thread::get_id());
      told_at = it == release_of.end() ? 0 : it->second;
    });
    if (c.writers_in_line >= 0) {
      {
        std::lock_guard lock(mu);
        EXPECT_EQ(calls, 0);
      }
      EXPECT_EQ(turn.traffic().quiet_watches, 1u);
      releasing();
      for (auto& w : writers) w.get();
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(told_at, c.told_after);
    EXPECT_EQ(turn.traffic().quiet_watches, 0u);
  }
}

}  // namespace
}  // namespace quroui::db
