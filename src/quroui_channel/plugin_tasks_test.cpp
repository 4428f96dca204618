#include "quroui_channel/plugin_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>

#include "base/testing.h"

namespace quroui::channel {
namespace {

struct PluginTaskEnds {
  bool returned_published = false;
  bool thrown_settled_unpublished = false;
  bool overrun_settled_at_limit = true;
  bool overrun_published_later = false;
};

TEST(PluginTasksTest, TheWatchSettlesHoweverTheTaskEndsAndTheWaitIsBounded) {
  auto scenario = []() -> base::Task<PluginTaskEnds> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto returns = []() -> base::Task<void> { co_return; };
    auto throws = []() -> base::Task<void> {
      throw std::runtime_error("receive loop failed");
      co_return;
    };
    auto overruns = [](base::Watch<bool> until) -> base::Task<void> {
      (void)co_await until.wait();
    };
    auto [release, released] = base::make_watch<bool>();
    auto returned = spawn_plugin_task(executor, returns());
    auto thrown = spawn_plugin_task(executor, throws());
    auto overrun = spawn_plugin_task(executor, overruns(released));
    // Hour-long limits: only the task's end can let these return.
    co_await await_plugin_task(returned, std::chrono::hours(1));
    co_await await_plugin_task(thrown, std::chrono::hours(1));
    co_await await_plugin_task(std::nullopt, std::chrono::hours(1));
    co_await await_plugin_task(overrun, std::chrono::milliseconds(20));
    PluginTaskEnds ends;
    ends.returned_published = returned.get() == true;
    ends.thrown_settled_unpublished = thrown.settled() && !thrown.get();
    ends.overrun_settled_at_limit = overrun.settled();
    release.publish(true);
    co_await await_plugin_task(overrun, std::chrono::hours(1));
    ends.overrun_published_later = overrun.get() == true;
    co_return ends;
  };
  const PluginTaskEnds ends = base::testing::run_task(scenario());
  EXPECT_TRUE(ends.returned_published);
  EXPECT_TRUE(ends.thrown_settled_unpublished);
  EXPECT_FALSE(ends.overrun_settled_at_limit);
  EXPECT_TRUE(ends.overrun_published_later);
}

}  // namespace
}  // namespace quroui::channel
