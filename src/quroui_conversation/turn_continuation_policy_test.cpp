// The continuation decision after each prompt cycle: the rules in their
// order, the joined prompt, the count, and the one warning at the limit.
#include "quroui_conversation/turn_continuation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"

namespace quroui::conversation {
namespace {

using Decision = TurnContinuationDecision;
using Lifecycle = ConversationLifecycle;

// The lines of the policy's target.
std::vector<base::testing::CapturedEvent> policy_lines(const base::testing::LogCapture& logs) {
  std::vector<base::testing::CapturedEvent> out;
  for (auto& e : logs.events()) {
    if (e.target == kTurnContinuationPolicyTarget) out.push_back(e);
  }
  return out;
}

RelayOutcome finished(std::vector<std::string> responses) {
  return RelayOutcome{.system_responses = std::move(responses), .kind = RelayFinished{}};
}

TEST(TurnContinuationPolicyTest, DecidesByTheFirstRuleThatApplies) {
  const RelayOutcome error_with_responses{
      .system_responses = {"Found 1 cron job(s)"},
      .kind =
          RelayError{.retryable = true, .code = api_types::AgentErrorCode::UserAgentDisconnected}};
  const RelayOutcome closed_with_responses{.system_responses = {"Deleted cron job 'j1'"},
                                           .kind = RelayChannelClosed{}};
  const Decision stop{Decision::Stop{}};
  struct Case {
    const char* name;
    Lifecycle lifecycle;
    std::uint32_t count;
    RelayOutcome outcome;
    Decision expected;
  };
  const std::vector<Case> cases = {
      {"two responses are joined by one line feed", Lifecycle::Active, 0,
       finished({"Created cron job 'a'", "Found 1 cron job(s):\n- a"}),
       Decision{Decision::Continue{"Created cron job 'a'\nFound 1 cron job(s):\n- a", 1}}},
      {"one response is the prompt unchanged", Lifecycle::Active, 2, finished({" x \n"}),
       Decision{Decision::Continue{" x \n", 3}}},
      {"empty responses still count as responses", Lifecycle::Active, 0, finished({"", ""}),
       Decision{Decision::Continue{"\n", 1}}},
      {"no responses", Lifecycle::Active, 0, finished({}), stop},
      {"an error stops even with responses", Lifecycle::Active, 0, error_with_responses, stop},
      {"a closed channel with responses goes on", Lifecycle::Active, 0, closed_with_responses,
       Decision{Decision::Continue{"Deleted cron job 'j1'", 1}}},
      {"cancelling", Lifecycle::Cancelling, 0, finished({"r"}), stop},
      {"deleting", Lifecycle::Deleting, 0, finished({"r"}), stop},
      {"shutting down", Lifecycle::ShuttingDown, 0, finished({"r"}), stop},
      {"the last continuation", Lifecycle::Active, 3, finished({"r"}),
       Decision{Decision::Continue{"r", 4}}},
      {"the limit without responses", Lifecycle::Active, 4, finished({}), stop},
  };
  base::testing::LogCapture logs;
  const TurnContinuationPolicy policy;
  EXPECT_EQ(policy.max_continuations, 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy.decide("c1", c.count, c.outcome, c.lifecycle), c.expected);
  }
  EXPECT_TRUE(policy_lines(logs).empty());
}

TEST(TurnContinuationPolicyTest, WarnsOnceWhenTheLimitEndsATurnWithResponses) {
  base::testing::LogCapture logs;
  const TurnContinuationPolicy policy;
  EXPECT_EQ(policy.decide("c7", 4, finished({"r1", "r2"}), Lifecycle::Active),
            Decision{Decision::Stop{}});
  const auto lines = policy_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warning");
  EXPECT_EQ(lines[0].message, "Reached cron continuation limit; ending turn early");
  EXPECT_EQ(lines[0].fields["conversation_id"], "c7");
  EXPECT_EQ(lines[0].fields["max"], 4);

  // A smaller limit is honoured the same way.
  const TurnContinuationPolicy tight{.max_continuations = 1};
  EXPECT_EQ(tight.decide("c7", 0, finished({"r"}), Lifecycle::Active),
            (Decision{Decision::Continue{"r", 1}}));
  EXPECT_EQ(tight.decide("c7", 1, finished({"r"}), Lifecycle::Active), Decision{Decision::Stop{}});
  EXPECT_EQ(policy_lines(logs).size(), 2u);
}

}  // namespace
}  // namespace quroui::conversation
