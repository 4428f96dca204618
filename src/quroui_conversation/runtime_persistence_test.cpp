#include "quroui_conversation/runtime_persistence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"

namespace quroui::conversation {
namespace {

using Kind = RuntimeWriteKind;
using Life = ConversationLifecycle;

constexpr Kind kAllKinds[] = {
    Kind::UserMessage,        Kind::AssistantTextCreate,       Kind::AssistantTextFlush,
    Kind::AssistantTextFinalize, Kind::AssistantThinkingFinalize, Kind::ToolCallPersist,
    Kind::AcpToolCallPersist, Kind::ToolGroupPersist,          Kind::TerminalFinalize,
    Kind::ConversationFinished, Kind::SendFailureTip,          Kind::SessionKey,
    Kind::AcpRecoveryCleanup, Kind::ResolvedWorkspace,         Kind::StartupRecovery};

// The whole table, one row per lifecycle: which of the fifteen kinds pass.
TEST(RuntimeWriteGate, TableOfLifecyclesAndKinds) {
  struct Row {
    Life lifecycle;
    std::string allowed;  // one character per kind, in kind order
  };
  const Row rows[] = {
      {Life::Active, "111111111111111"},
      {Life::Cancelling, "011111111100000"},
      {Life::Deleting, "100000000000000"},
      {Life::ShuttingDown, "111111111100000"},
  };
  for (const auto& row : rows) {
    std::string got;
    for (Kind kind : kAllKinds) got += lifecycle_allows(row.lifecycle, kind) ? '1' : '0';
    EXPECT_EQ(got, row.allowed) << debug_name(row.lifecycle);
  }
  for (std::size_t i = 0; i < std::size(kAllKinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllKinds[i]), i);
  }
}

class RuntimeWriteGateTest : public ::testing::Test {
 protected:
  base::testing::LogCapture logs_;
  std::shared_ptr<ConversationRuntimeStateService> state_ =
      std::make_shared<ConversationRuntimeStateService>();
  RuntimePersistenceCoordinator gate_{state_};
};

TEST_F(RuntimeWriteGateTest, ActiveAllowsEverythingSilently) {
  for (Kind kind : kAllKinds) EXPECT_TRUE(gate_.allows("c1", kind)) << debug_name(kind);
  EXPECT_TRUE(logs_.with_message("runtime persistence write skipped").empty());
}

TEST_F(RuntimeWriteGateTest, RefusalNamesKindAndLifecycle) {
  state_->mark_cancelling("c1");
  EXPECT_TRUE(gate_.allows("c1", Kind::TerminalFinalize));
  EXPECT_TRUE(gate_.allows("c2", Kind::SendFailureTip));  // only c1 is cancelling
  const auto decision = gate_.decide("c1", Kind::SendFailureTip);
  ASSERT_FALSE(decision.allowed());
  EXPECT_EQ(decision.blocked_by, Life::Cancelling);

  const auto lines = logs_.with_message("runtime persistence write skipped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, kRuntimePersistenceTarget);
  EXPECT_EQ(lines[0].fields["conversation_id"], "c1");
  EXPECT_EQ(lines[0].fields["write_kind"], "SendFailureTip");
  EXPECT_EQ(lines[0].fields["lifecycle_state"], "Cancelling");
}

TEST_F(RuntimeWriteGateTest, DeletingWinsOverCancellingAndOverShutdown) {
  state_->mark_cancelling("c1");
  state_->mark_deleting("c1");
  EXPECT_EQ(gate_.decide("c1", Kind::ConversationFinished).blocked_by, Life::Deleting);
  EXPECT_TRUE(gate_.allows("c1", Kind::UserMessage));

  state_->mark_shutting_down();
  // A stop keeps the running answers of the others, not the deleted one's.
  EXPECT_EQ(gate_.decide("c1", Kind::AssistantTextFinalize).blocked_by, Life::Deleting);
  EXPECT_TRUE(gate_.allows("other", Kind::AssistantTextFinalize));
  EXPECT_EQ(gate_.decide("other", Kind::StartupRecovery).blocked_by, Life::ShuttingDown);
  EXPECT_TRUE(gate_.allows("other", Kind::UserMessage));
}

}  // namespace
}  // namespace quroui::conversation
