#include "quroui_app/commands/shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing.h"

namespace pellixcore::commands {
namespace {

using namespace std::chrono_literals;

// Turns that end once the agent tasks are stopped (`ended_with`), or never.
struct Gate : IShutdownTurnGate {
  std::size_t active = 0;
  int calls = 0;
  std::shared_ptr<bool> ended_with;
  std::size_t mark_shutting_down() override {
    ++calls;
    return active;
  }
  std::size_t active_turn_count() const override {
    return ended_with && *ended_with ? 0 : active;
  }
};

// Agent tasks whose clear takes `stop_time`; `released` is set when the
// clear's frame goes away without finishing.
struct Tasks : IShutdownAgentTasks {
  std::size_t active = 0;
  std::chrono::milliseconds stop_time{0};
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);
  std::shared_ptr<bool> released = std::make_shared<bool>(false);
  std::size_t active_count() const override { return active; }
  base::Task<void> clear() override {
    struct OnRelease {
      std::shared_ptr<bool> finished, released;
      ~OnRelease() {
        if (!*finished) *released = true;
      }
    } guard{finished, released};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stop_time);
    co_await timer.async_wait(boost::asio::use_awaitable);
    *finished = true;
  }
};

// Runs the shutdown step until it returns, then drops whatever it left
// running.
void run_until_done(ShutdownParticipants participants, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, stop_conversations_and_agents(std::move(participants), limit), boost::asio::use_future);
  while (done.wait_for(0s) != std::future_status::ready) io.run_one();
  done.get();
}

TEST(Shutdown, ClosesTheTurnGateThenStopsTheAgentsWithinTheLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_time;
    std::chrono::milliseconds limit;
    const char* level;
    const char* message;
    const char* turns;  // how the wait for the running turns ends
  };
  const Case cases[] = {
      {"agents stop in time", 0ms, 2000ms, "info", "worker task manager shutdown completed",
       "conversation turns ended at shutdown"},
      {"agents hang", 60000ms, 50ms, "warning", "worker task manager shutdown timed out",
       "conversation turns still running at shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    auto gate = std::make_shared<Gate>();
    gate->active = 3;
    auto tasks = std::make_shared<Tasks>();
    tasks->active = 2;
    tasks->stop_time = c.stop_time;
    gate->ended_with = tasks->finished;
    run_until_done({gate, tasks}, c.limit);

    EXPECT_EQ(gate->calls, 1);
    auto prepared = log.with_message("conversation runtime shutdown prepared");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].fields["reason"], "graceful_shutdown");
    EXPECT_EQ(prepared[0].fields["active_turn_count"], 3);
    auto outcome = log.with_message(c.message);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].level, c.level);
    EXPECT_EQ(outcome[0].fields["active_task_count"], 2);
    // The gate closes before the agents are told to stop.
    auto events = log.events();
    auto index_of = [&](std::string_view m) {
      return std::find_if(events.begin(), events.end(),
                          [&](const auto& e) { return e.message == m; }) -
             events.begin();
    };
    EXPECT_LT(index_of("conversation runtime shutdown prepared"), index_of(c.message));
    // The step ends only once the turns have written what they streamed
    // (or the limit is over).
    EXPECT_EQ(log.with_message(c.turns).size(), 1u);
    EXPECT_LT(index_of(c.message), index_of(c.turns));
  }
}

TEST(Shutdown, AbandonedClearReleasesTheTasksItHeld) {
  auto tasks = std::make_shared<Tasks>();
  tasks->stop_time = 60000ms;
  run_until_done({nullptr, tasks}, 20ms);
  EXPECT_FALSE(*tasks->finished);
  EXPECT_TRUE(*tasks->released);
}

TEST(Shutdown, WithoutParticipantsNothingIsLogged) {
  base::testing::LogCapture log;
  run_until_done({}, 50ms);
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace pellixcore::commands
