#include "quroui_team/slot_wake_gate.h"

#include <gtest/gtest.h>

namespace quroui::team {
namespace {

using api_types::TeamRunTargetRole;
using S = TeamWakeSource;

TEST(SlotWakeGate, PauseKeepsCountAndRenewsReasonAndTime) {
  SlotWakeGate gate;
  gate.pause("s1", "user_stop", TeamRunTargetRole::Teammate, 100);
  gate.add_suppressed("s1", 2);
  gate.pause("s1", "again", TeamRunTargetRole::Teammate, 200);
  const SlotGateEntry* e = gate.find("s1");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->paused);
  EXPECT_EQ(e->reason, "again");
  EXPECT_EQ(e->paused_at_ms, 200);
  EXPECT_EQ(e->suppressed_wake_count, 2u);
  EXPECT_EQ(e->last_suppressed_source, S::McpSendMessage);

  gate.add_suppressed("s1", 0);
  gate.add_suppressed("nobody", 5);
  EXPECT_EQ(gate.find("s1")->suppressed_wake_count, 2u);
  EXPECT_EQ(gate.find("nobody"), nullptr);
}

// Every source on a paused entry, on a resumed one, and on an ungated slot.
TEST(SlotWakeGate, BeforeWakeTable) {
  struct Case {
    S source;
    bool paused_entry;  // else resumed (entry kept, not paused)
    WakeGateDecision expect;
    std::uint64_t count_after;  // from 1
  };
  const Case cases[] = {
      {S::UserMessage, true, WakeGateDecision::Resumed, 1},
      {S::UserIntervention, true, WakeGateDecision::Resumed, 1},
      {S::UserIntervention, false, WakeGateDecision::Passed, 1},
      {S::McpShutdownRequest, true, WakeGateDecision::Passed, 1},
      {S::SpawnWelcome, true, WakeGateDecision::Passed, 1},
      {S::McpSendMessage, true, WakeGateDecision::Suppressed, 2},
      {S::IdleNotification, false, WakeGateDecision::Suppressed, 2},
      {S::RecoveryDrain, true, WakeGateDecision::Suppressed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.source)) + (c.paused_entry ? " paused" : " resumed"));
    SlotWakeGate gate;
    gate.pause("s1", "user_stop", TeamRunTargetRole::Lead, 1);
    gate.add_suppressed("s1", 1);
    if (!c.paused_entry) gate.before_wake("s1", S::UserMessage);
    EXPECT_EQ(gate.before_wake("s1", c.source), c.expect);
    const SlotGateEntry* e = gate.find("s1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->suppressed_wake_count, c.count_after);
    if (is_user_wake_source(c.source)) {
      EXPECT_FALSE(e->paused);
      EXPECT_EQ(e->reason, "resumed_by_user");
    }
    if (c.expect == WakeGateDecision::Suppressed) {
      EXPECT_EQ(e->last_suppressed_source, c.source);
    }
    EXPECT_EQ(SlotWakeGate{}.before_wake("s1", c.source), WakeGateDecision::Passed);
  }
}

TEST(SlotWakeGate, ReleaseGivesOneWakeOnceResumed) {
  SlotWakeGate gate;
  gate.pause("s1", "user_stop", TeamRunTargetRole::Teammate, 1);
  for (int i = 0; i < 4; ++i) gate.before_wake("s1", S::IdleNotification);
  EXPECT_FALSE(gate.release_suppressed_if_resumed("s1"));  // still paused
  EXPECT_TRUE(gate.holds_work());
  gate.before_wake("s1", S::UserMessage);
  EXPECT_TRUE(gate.holds_work());  // resumed, but wakes are held
  EXPECT_EQ(gate.release_suppressed_if_resumed("s1"), S::IdleNotification);
  EXPECT_EQ(gate.find("s1"), nullptr);
  EXPECT_FALSE(gate.release_suppressed_if_resumed("s1"));
  EXPECT_FALSE(gate.holds_work());

  // A resumed entry holding nothing stays, and holds no work.
  gate.pause("s2", "user_stop", TeamRunTargetRole::Teammate, 1);
  gate.before_wake("s2", S::UserIntervention);
  EXPECT_FALSE(gate.release_suppressed_if_resumed("s2"));
  EXPECT_NE(gate.find("s2"), nullptr);
  EXPECT_FALSE(gate.holds_work());
}

}  // namespace
}  // namespace quroui::team
