// The line of runs into one conversation: due order, the head held until
// released, deadlines, and lines of different conversations apart.
#include "quroui_cron/run_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

namespace quroui::cron {
namespace {

using Clock = std::chrono::steady_clock;

class RunQueueTest : public ::testing::Test {
 protected:
  // Queues a run `name` due at `due`; it holds its place until `release`
  // is called with its name, and notes when it got the head.
  void enter(std::string name, std::int64_t due, std::string conversation = "c1",
             Clock::time_point deadline = Clock::now() + std::chrono::seconds(30)) {
    auto run = [](RunQueueTest* self, std::string who, std::int64_t at, std::string in,
                  Clock::time_point until) -> base::Task<void> {
      auto place = co_await self->queue_.wait_turn(std::move(in), at, until);
      if (!place) {
        self->gave_up_.push_back(who);
        co_return;
      }
      self->order_.push_back(who);
      self->held_.emplace_back(std::move(who), std::move(*place));
    };
    boost::asio::co_spawn(io_, run(this, std::move(name), due, std::move(conversation), deadline),
                          boost::asio::detached);
    settle();
  }
  void release(const std::string& name) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == name) {
        it->second.release();
        held_.erase(it);
        break;
      }
    }
    settle();
  }
  // Runs what is ready now.
  void settle() {
    io_.restart();
    io_.poll();
  }
  // Runs io_ until `done` holds (real timers may be involved).
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  boost::asio::io_context io_;
  RunQueue queue_;
  std::vector<std::string> order_;
  std::vector<std::string> gave_up_;
  std::vector<std::pair<std::string, RunQueue::Place>> held_;
};

TEST_F(RunQueueTest, RunsGoOneAfterAnotherInDueOrder) {
  enter("first", 50);  // takes the free head at once
  // Then, while it runs: later due times, an earlier one, and a tie that
  // keeps the order it came in.
  enter("d300", 300);
  enter("d100-a", 100);
  enter("d200", 200);
  enter("d100-b", 100);
  EXPECT_EQ(order_, std::vector<std::string>{"first"});
  EXPECT_TRUE(queue_.held("c1"));
  EXPECT_EQ(queue_.waiting("c1"), 4u);
  for (const char* who : {"first", "d100-a", "d100-b", "d200", "d300"}) release(who);
  EXPECT_EQ(order_, (std::vector<std::string>{"first", "d100-a", "d100-b", "d200", "d300"}));
  EXPECT_FALSE(queue_.held("c1"));
  EXPECT_EQ(queue_.waiting("c1"), 0u);
  EXPECT_TRUE(gave_up_.empty());
}

TEST_F(RunQueueTest, OtherConversationsDoNotWait) {
  enter("a", 1, "c1");
  enter("b", 1, "c2");
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RunQueueTest, ARunOutOfTimeLeavesTheLineAndTheNextOneGoesOn) {
  enter("head", 1);
  // Due first, but with no time left: it gives up at once, without taking
  // the head it could not have.
  enter("hurried", 0, "c1", Clock::now());
  EXPECT_EQ(gave_up_, std::vector<std::string>{"hurried"});
  enter("patient", 5);
  enter("short", 2, "c1", Clock::now() + std::chrono::milliseconds(30));
  ASSERT_TRUE(run_until([&] { return gave_up_.size() == 2; }));
  EXPECT_EQ(gave_up_.back(), "short");
  EXPECT_EQ(queue_.waiting("c1"), 1u);
  release("head");
  EXPECT_EQ(order_, (std::vector<std::string>{"head", "patient"}));
  // A deadline already passed still takes a head that is free at once.
  release("patient");
  enter("now", 9, "c1", Clock::now());
  EXPECT_EQ(order_.back(), "now");
}

// The service re-reads a job only after its run waited in line.
TEST_F(RunQueueTest, APlaceTellsWhetherItsRunWaited) {
  enter("at-once", 1);
  enter("behind", 2);
  release("at-once");
  enter("free-again", 3, "c2");
  auto waited = [&](const std::string& who) {
    for (const auto& [name, place] : held_) {
      if (name == who) return place.waited();
    }
    ADD_FAILURE() << who << " holds no place";
    return false;
  };
  EXPECT_TRUE(waited("behind"));
  EXPECT_FALSE(waited("free-again"));
  release("behind");
  enter("after", 4);
  EXPECT_FALSE(waited("after"));
}

TEST_F(RunQueueTest, AHeadDroppedUnreleasedLetsTheNextIn) {
  enter("a", 1);
  enter("b", 2);
  held_.clear();  // destroyed, not released
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quroui::cron
