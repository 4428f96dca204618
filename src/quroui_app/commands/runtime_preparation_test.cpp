#include "quroui_app/commands/runtime_preparation.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/blocking.h"
#include "base/testing.h"
#include "quroui_runtime/spawn.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace pellixcore::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quroui::api_types::RuntimeStatusScope;
using quroui::api_types::RuntimeStatusScopeKind;

constexpr std::string_view kPreparationFailed =
    "startup: managed runtime background preparation failed";

// Its Node runtime step hangs in a child that started a grandchild of its
// own, the way a stuck npm install does; the step reports the run's error
// as a failure, as the real steps do.
class HangingPreparation final : public IRuntimePreparation {
 public:
  explicit HangingPreparation(fs::path pid_file) : pid_file_(std::move(pid_file)) {}

  base::Task<std::expected<void, std::string>> ensure_node_runtime(
      const RuntimeStatusScope&) override {
    auto run = quroui::runtime::Builder::clean_cli("sh")
                   .args({"-c", "sleep 300 & echo $$ $! > '" + pid_file_.string() + "'; wait"})
                   .output();
    auto out = co_await std::move(run);
    if (!out) co_return std::unexpected("Bad request: sh failed: " + out.error().message());
    co_return std::expected<void, std::string>{};
  }
  base::Task<std::expected<void, std::string>> ensure_managed_acp_tool(const RuntimeStatusScope&,
                                                                       std::string_view) override {
    tool_steps.fetch_add(1);
    co_return std::expected<void, std::string>{};
  }

  std::atomic<int> tool_steps{0};

 private:
  fs::path pid_file_;
};

// Runs `io` on this thread until `condition` holds or `limit` passes.
template <class Condition>
bool run_until(boost::asio::io_context& io, Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(10ms);
  }
  return true;
}

TEST(ManagedRuntimePreparation, CancelKillsTheHangingChildGroupAndEndsQuietly) {
  quroui::testkit::TempDir dir("quroui-app-prepare");
  const fs::path pid_file = dir / "pids";
  auto preparation = std::make_shared<HangingPreparation>(pid_file);
  base::testing::LogCapture logs;
  boost::asio::io_context io;

  auto running = ManagedRuntimePreparation::start(io.get_executor(), preparation);
  pid_t leader = 0, grandchild = 0;
  ASSERT_TRUE(run_until(
      io, [&] { return static_cast<bool>(std::ifstream(pid_file) >> leader >> grandchild); }, 10s));

  running.cancel();
  running.cancel();  // a second request changes nothing
  // Once the preparation has unwound, nothing is left for the loop to do.
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "the preparation is still running";
  EXPECT_TRUE(quroui::runtime::testing::process_gone_within(leader, 30s));
  EXPECT_TRUE(quroui::runtime::testing::process_gone_within(grandchild, 30s));
  EXPECT_EQ(preparation->tool_steps.load(), 0);
  EXPECT_EQ(logs.with_message("startup: managed runtime background preparation started").size(),
            1u);
  EXPECT_TRUE(logs.with_message(kPreparationFailed).empty()) << logs.all_text();
  EXPECT_TRUE(
      logs.with_message("startup: managed runtime background preparation completed").empty());
}

// Steps that all succeed at once.
class InstantPreparation final : public IRuntimePreparation {
 public:
  base::Task<std::expected<void, std::string>> ensure_node_runtime(
      const RuntimeStatusScope&) override {
    steps.push_back("node");
    co_return std::expected<void, std::string>{};
  }
  base::Task<std::expected<void, std::string>> ensure_managed_acp_tool(
      const RuntimeStatusScope&, std::string_view tool_id) override {
    steps.emplace_back(tool_id);
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> steps;
};

TEST(ManagedRuntimePreparation, RunsToItsEndAndLeavesNothingBehind) {
  base::testing::LogCapture logs;
  boost::asio::io_context io;
  auto preparation = std::make_shared<InstantPreparation>();
  auto running = ManagedRuntimePreparation::start(io.get_executor(), preparation);
  // The stop timer goes with the preparation: the loop runs out of work.
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(preparation->steps,
            (std::vector<std::string>{"node", "codex-acp", "claude-agent-acp"}));
  EXPECT_EQ(logs.with_message("startup: managed runtime background preparation completed").size(),
            1u);
  running.cancel();  // after the end: nothing to stop
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(logs.with_message(kPreparationFailed).empty());
}

// Its Node runtime step is blocking work that no cancellation interrupts
// (as an extraction is), held until the test lets it go.
class BlockingPreparation final : public IRuntimePreparation {
 public:
  base::Task<std::expected<void, std::string>> ensure_node_runtime(
      const RuntimeStatusScope&) override {
    co_await base::run_blocking([this] {
      started.store(true);
      while (!released.load()) std::this_thread::sleep_for(1ms);
    });
    co_return std::expected<void, std::string>{};
  }
  base::Task<std::expected<void, std::string>> ensure_managed_acp_tool(const RuntimeStatusScope&,
                                                                       std::string_view) override {
    tool_steps.fetch_add(1);
    co_return std::expected<void, std::string>{};
  }
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<int> tool_steps{0};
};

TEST(ManagedRuntimePreparation, JoinWaitsForAStepThatCancellationCannotInterrupt) {
  base::testing::LogCapture logs;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto preparation = std::make_shared<BlockingPreparation>();
  auto running = ManagedRuntimePreparation::start(io.get_executor(), preparation);
  auto join = [&](std::chrono::milliseconds limit) {
    return boost::asio::co_spawn(io, running.join(limit), boost::asio::use_future).get();
  };
  for (int i = 0; i < 1000 && !preparation->started.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(preparation->started.load());

  running.cancel();
  EXPECT_FALSE(join(100ms)) << "the blocking step still runs";
  preparation->released.store(true);
  EXPECT_TRUE(join(10s));
  EXPECT_TRUE(join(0ms)) << "an ended preparation answers at once";
  EXPECT_EQ(preparation->tool_steps.load(), 0);
  EXPECT_TRUE(logs.with_message(kPreparationFailed).empty()) << logs.all_text();
  work.reset();
  runner.join();
}

TEST(RuntimePrepareService, FailuresReadAsTheServiceErrorDisplay) {
  // An unknown tool id is refused before the runtime is looked at.
  auto service = runtime_prepare_service(nullptr);
  const RuntimeStatusScope scope{RuntimeStatusScopeKind::CustomAgent, "startup"};
  auto result = base::testing::run_task(service->ensure_managed_acp_tool(scope, "Codex-acp"));
  EXPECT_EQ(result, (std::expected<void, std::string>(
                        std::unexpected("Bad request: Unsupported managed ACP tool 'Codex-acp'"))));
}

}  // namespace
}  // namespace pellixcore::commands
