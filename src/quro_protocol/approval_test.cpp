#include "quro_protocol/approval.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"

namespace quro::protocol {
namespace {

using base::async_test::Spawned;
using base::async_test::SteppedLoop;
using types::ToolCategory;

// Awaits the waiter's answer; the waiter lives in the coroutine frame, as in
// the engine's approval path.
base::Task<std::optional<ToolApprovalResult>> approval_wait_in_frame(ApprovalWaiter waiter) {
  co_return co_await waiter.wait();
}

using Waiting = Spawned<std::optional<ToolApprovalResult>>;

// A manager and a loop on which the test starts waits and steps them.
class ApprovalWaitTest : public ::testing::Test {
 protected:
  std::unique_ptr<Waiting> wait_for(std::string call_id, ToolCategory category) {
    auto waiting = std::make_unique<Waiting>(
        loop_, approval_wait_in_frame(manager_.request_approval(std::move(call_id), category)));
    loop_.poll();
    return waiting;
  }
  SteppedLoop loop_;
  ToolApprovalManager manager_;
};

TEST(SessionModeTest, NamesRoundTripAndUnknownNamesAreRefused) {
  for (SessionMode mode : {SessionMode::Default, SessionMode::AutoEdit, SessionMode::Yolo}) {
    EXPECT_EQ(parse_session_mode(to_string(mode)), mode);
  }
  EXPECT_EQ(to_string(SessionMode::AutoEdit), "auto_edit");
  EXPECT_EQ(parse_session_mode("Yolo"), std::nullopt);
  EXPECT_EQ(parse_session_mode("auto-edit"), std::nullopt);
  EXPECT_EQ(parse_session_mode(""), std::nullopt);
}

TEST(ToolApprovalManagerTest, ModeDecidesWhichCategoriesPass) {
  struct Row {
    SessionMode mode;
    const char* name;
    bool info, edit, exec, mcp;
  };
  const Row rows[] = {
      {SessionMode::Default, "default", false, false, false, false},
      {SessionMode::AutoEdit, "auto_edit", true, true, false, false},
      {SessionMode::Yolo, "yolo", true, true, true, true},
  };
  for (const auto& row : rows) {
    ToolApprovalManager manager;
    manager.set_mode(row.mode);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(manager.current_mode(), row.name);
    EXPECT_EQ(manager.is_auto_approved("info"), row.info);
    EXPECT_EQ(manager.is_auto_approved("edit"), row.edit);
    EXPECT_EQ(manager.is_auto_approved("exec"), row.exec);
    EXPECT_EQ(manager.is_auto_approved("mcp"), row.mcp);
  }
}

TEST(ToolApprovalManagerTest, AlwaysAllowedCategoryOutlivesModeChanges) {
  ToolApprovalManager manager;
  EXPECT_EQ(manager.current_mode(), "default");
  manager.add_auto_approve("exec");
  manager.set_mode(SessionMode::Yolo);
  manager.set_mode(SessionMode::Default);
  EXPECT_TRUE(manager.is_auto_approved("exec"));
  EXPECT_FALSE(manager.is_auto_approved("edit"));
  EXPECT_FALSE(manager.is_auto_approved("mcp"));
}

TEST_F(ApprovalWaitTest, ApproveAlwaysRemembersTheCategoryNotTheCall) {
  auto waiting = wait_for("call-1", ToolCategory::Edit);
  EXPECT_FALSE(waiting->done());
  EXPECT_EQ(manager_.pending_count(), 1u);

  manager_.approve("call-1", true);
  loop_.poll();
  ASSERT_TRUE(waiting->result.has_value());
  EXPECT_EQ(*waiting->result, ToolApprovalResult::approved());
  EXPECT_EQ(manager_.pending_count(), 0u);
  EXPECT_TRUE(manager_.is_auto_approved("edit"));
  EXPECT_FALSE(manager_.is_auto_approved("exec"));
}

TEST_F(ApprovalWaitTest, AnswersForUnknownIdsChangeNothing) {
  auto waiting = wait_for("call-1", ToolCategory::Exec);

  manager_.approve("other", true);
  manager_.resolve("other", ToolApprovalResult::denied("no"));
  loop_.poll();
  EXPECT_FALSE(waiting->done());
  EXPECT_FALSE(manager_.is_auto_approved("exec"));
  EXPECT_EQ(manager_.pending_count(), 1u);

  // A second answer to an answered request goes nowhere.
  manager_.resolve("call-1", ToolApprovalResult::denied("User denied the tool request"));
  manager_.approve("call-1", true);
  loop_.poll();
  ASSERT_TRUE(waiting->result.has_value());
  ASSERT_TRUE(waiting->result->has_value());
  EXPECT_EQ(**waiting->result, ToolApprovalResult::denied("User denied the tool request"));
  EXPECT_FALSE(manager_.is_auto_approved("exec"));
}

TEST_F(ApprovalWaitTest, ReplacedRequestClosesTheFirstWaiterOnly) {
  auto first = wait_for("call-1", ToolCategory::Exec);
  auto second = wait_for("call-1", ToolCategory::Exec);
  loop_.poll();

  // The first waiter learns that no answer can come; its going away must not
  // withdraw the newer request.
  ASSERT_TRUE(first->result.has_value());
  EXPECT_EQ(*first->result, std::nullopt);
  EXPECT_FALSE(second->done());
  EXPECT_EQ(manager_.pending_count(), 1u);

  manager_.approve("call-1", false);
  loop_.poll();
  ASSERT_TRUE(second->result.has_value());
  EXPECT_EQ(*second->result, ToolApprovalResult::approved());
}

TEST(ToolApprovalManagerTest, DroppedWaiterWithdrawsItsRequest) {
  ToolApprovalManager manager;
  {
    auto waiter = manager.request_approval("call-1", ToolCategory::Edit);
    EXPECT_EQ(manager.pending_count(), 1u);
    auto moved = std::move(waiter);  // the moved-from shell withdraws nothing
    EXPECT_EQ(manager.pending_count(), 1u);
  }
  EXPECT_EQ(manager.pending_count(), 0u);
  // The late answer goes nowhere and remembers nothing.
  manager.approve("call-1", true);
  EXPECT_FALSE(manager.is_auto_approved("edit"));
}

TEST(ToolApprovalManagerTest, StaleWaiterDroppedAfterReplacementKeepsTheNewRequest) {
  ToolApprovalManager manager;
  std::optional<ApprovalWaiter> old_waiter = manager.request_approval("call-1", ToolCategory::Edit);
  auto new_waiter = manager.request_approval("call-1", ToolCategory::Edit);
  old_waiter.reset();
  EXPECT_EQ(manager.pending_count(), 1u);
}

TEST_F(ApprovalWaitTest, CancelledWaitThrowsAbortedAndWithdrawsTheRequest) {
  auto waiting = wait_for("call-1", ToolCategory::Mcp);
  ASSERT_EQ(manager_.pending_count(), 1u);

  waiting->cancel_now();
  loop_.poll();
  EXPECT_TRUE(waiting->aborted());
  EXPECT_EQ(manager_.pending_count(), 0u);
}

TEST(ToolApprovalManagerTest, WaiterOutlivingTheManagerIsHarmless) {
  std::optional<ApprovalWaiter> waiter;
  {
    ToolApprovalManager manager;
    waiter = manager.request_approval("call-1", ToolCategory::Info);
  }
  SteppedLoop loop;
  Spawned<std::optional<ToolApprovalResult>> waiting(loop,
                                                     approval_wait_in_frame(std::move(*waiter)));
  loop.poll();
  ASSERT_TRUE(waiting.result.has_value());
  EXPECT_EQ(*waiting.result, std::nullopt);
}

TEST(ToolApprovalManagerTest, AnswersFromOtherThreadsReachTheirWaiters) {
  auto manager = std::make_shared<ToolApprovalManager>();
  constexpr int kCalls = 16;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::future<std::optional<ToolApprovalResult>>> answers;
  for (int i = 0; i < kCalls; ++i) {
    answers.push_back(boost::asio::co_spawn(io,
                                            approval_wait_in_frame(manager->request_approval(
                                                "call-" + std::to_string(i), ToolCategory::Exec)),
                                            boost::asio::use_future));
  }
  std::thread runner([&io] { io.run(); });
  std::vector<std::thread> answerers;
  for (int i = 0; i < kCalls; ++i) {
    answerers.emplace_back([manager, i] {
      const auto id = "call-" + std::to_string(i);
      if (i % 2 == 0) {
        manager->approve(id, false);
      } else {
        manager->resolve(id, ToolApprovalResult::denied("reason " + std::to_string(i)));
      }
    });
  }
  for (auto& t : answerers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    auto answer = answers[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(answer.has_value());
    if (i % 2 == 0) {
      EXPECT_TRUE(answer->is_approved());
    } else {
      EXPECT_EQ(*answer, ToolApprovalResult::denied("reason " + std::to_string(i)));
    }
  }
  work.reset();
  runner.join();
  EXPECT_EQ(manager->pending_count(), 0u);
}

}  // namespace
}  // namespace quro::protocol
