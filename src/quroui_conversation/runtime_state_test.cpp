#include "quroui_conversation/runtime_state.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace quroui::conversation {
namespace {

namespace asio = boost::asio;
using api_types::ConversationRuntimeStateKind;
using common::ConversationStatus;

constexpr std::string_view kRuntimeStateTarget = "quroui_conversation::runtime_state";

class RuntimeStateTest : public ::testing::Test {
 protected:
  TurnClaim claim(std::string_view conversation_id, std::string_view turn_id) {
    auto got = ConversationRuntimeStateService::try_claim_turn(state_, conversation_id, turn_id);
    if (!got) ADD_FAILURE() << "claim refused: " << got.error().reason();
    return std::move(*got);
  }

  base::testing::LogCapture logs_;
  std::shared_ptr<ConversationRuntimeStateService> state_ =
      std::make_shared<ConversationRuntimeStateService>();
};

// A single-threaded io_context stepped with poll(), so that "still waiting"
// can be observed between steps.
struct RuntimeStateLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

// wait_until_unclaimed (or, for `announced_turn`, wait_until_announced_
// turn_released) spawned on a RuntimeStateLoop; `done` once it returned.
struct UnclaimWaiter {
  bool done = false;
  asio::cancellation_signal cancel;

  UnclaimWaiter(RuntimeStateLoop& loop, ConversationRuntimeStateService& state,
                std::string conversation_id, bool announced_turn = false) {
    asio::co_spawn(loop.io,
                   announced_turn
                       ? state.wait_until_announced_turn_released(std::move(conversation_id))
                       : state.wait_until_unclaimed(std::move(conversation_id)),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     done = true;
                   }));
  }
};

TEST_F(RuntimeStateTest, RefusedClaimsFollowRuleOrderAndChangeNothing) {
  struct Case {
    const char* name;
    bool held;  // a turn "t1" is claimed for c1 before the refused claim
    bool deleting;
    bool shutting_down;
    const char* reason;
    const char* log_message;
  };
  const Case cases[] = {
      {"already running", true, false, false, "conversation c1 is already running",
       "conversation runtime turn claim rejected"},
      {"deleting, idle", false, true, false, "conversation c1 is being deleted",
       "conversation runtime turn claim rejected because conversation is deleting"},
      {"deleting beats running", true, true, false, "conversation c1 is being deleted",
       "conversation runtime turn claim rejected because conversation is deleting"},
      {"shutting down", false, false, true, "conversation runtime is shutting down",
       "conversation runtime turn claim rejected because runtime is shutting down"},
      {"shutting down beats deleting", true, true, true, "conversation runtime is shutting down",
       "conversation runtime turn claim rejected because runtime is shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<ConversationRuntimeStateService>();
    std::optional<TurnClaim> held;
    if (c.held) held.emplace(*ConversationRuntimeStateService::try_claim_turn(state, "c1", "t1"));
    if (c.deleting) state->mark_deleting("c1");
    if (c.shutting_down) state->mark_shutting_down();
    logs_.clear();

    auto refused = ConversationRuntimeStateService::try_claim_turn(state, "c1", "t2");

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ConversationError::Kind::Busy);
    EXPECT_EQ(refused.error().reason(), c.reason);
    EXPECT_EQ(state->active_turn_id_for("c1"),
              c.held ? std::optional<std::string>("t1") : std::nullopt);
    EXPECT_EQ(state->is_deleting("c1"), c.deleting);
    auto events = logs_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kRuntimeStateTarget);
    EXPECT_EQ(events[0].level, "info");
    EXPECT_EQ(events[0].message, c.log_message);
    EXPECT_EQ(events[0].fields["conversation_id"], "c1");
    EXPECT_EQ(events[0].fields["turn_id"], "t2");
    if (!c.deleting && !c.shutting_down) {
      EXPECT_EQ(events[0].fields["active_turn_id"], "t1");
    }
  }
}

TEST_F(RuntimeStateTest, SecondClaimSucceedsOnceTheFirstIsReleased) {
  auto first = claim("c1", "t1");
  EXPECT_EQ(logs_.with_message("conversation runtime turn claimed").size(), 1u);
  EXPECT_FALSE(ConversationRuntimeStateService::try_claim_turn(state_, "c1", "t2").has_value());
  // Another conversation is not affected.
  auto other = claim("c2", "t9");

  EXPECT_FALSE(first.release());

  auto second = claim("c1", "t2");
  EXPECT_EQ(second.conversation_id(), "c1");
  EXPECT_EQ(second.turn_id(), "t2");
  EXPECT_EQ(state_->active_turn_id_for("c1"), "t2");
  EXPECT_EQ(state_->active_turn_id_for("c2"), "t9");
}

TEST_F(RuntimeStateTest, DeletingMarkBlocksClaimsUntilCleared) {
  EXPECT_FALSE(state_->mark_deleting("c1"));
  EXPECT_FALSE(ConversationRuntimeStateService::try_claim_turn(state_, "c1", "t1").has_value());
  EXPECT_FALSE(state_->is_claimed("c1"));

  state_->clear_deleting("c1");

  EXPECT_FALSE(state_->is_deleting("c1"));
  auto claimed = claim("c1", "t1");
  EXPECT_TRUE(state_->is_claimed("c1"));
}

TEST_F(RuntimeStateTest, ShuttingDownRefusesEveryClaimButLetsHeldClaimsGo) {
  auto a = claim("a", "ta");
  auto b = claim("b", "tb");
  state_->mark_deleting("c");
  logs_.clear();

  EXPECT_EQ(state_->mark_shutting_down(), 2u);

  auto logged = logs_.with_message("conversation runtime marked shutting down");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["active_turn_count"], 2);
  for (const char* id : {"a", "b", "c", "never-seen"}) {
    SCOPED_TRACE(id);
    // A conversation being deleted stays Deleting, so that the stop keeps
    // no row of it.
    EXPECT_EQ(state_->lifecycle_for(id), std::string_view(id) == "c"
                                             ? ConversationLifecycle::Deleting
                                             : ConversationLifecycle::ShuttingDown);
    auto refused = ConversationRuntimeStateService::try_claim_turn(state_, id, "new");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason(), "conversation runtime is shutting down");
  }
  EXPECT_FALSE(a.release());
  EXPECT_FALSE(state_->is_claimed("a"));
  EXPECT_EQ(logs_.with_message("conversation runtime turn claim released").size(), 1u);
  EXPECT_EQ(state_->active_turn_count(), 1u);
  EXPECT_EQ(state_->mark_shutting_down(), 1u);
  EXPECT_TRUE(b.release() || !state_->is_claimed("b"));
  EXPECT_EQ(state_->active_turn_count(), 0u);
}

TEST_F(RuntimeStateTest, LifecycleAndItsDebugName) {
  struct Case {
    const char* name;
    bool deleting;
    bool cancelling;
    ConversationLifecycle expected;
    std::string_view debug;
  };
  const Case cases[] = {
      {"nothing", false, false, ConversationLifecycle::Active, "Active"},
      {"cancelling", false, true, ConversationLifecycle::Cancelling, "Cancelling"},
      {"deleting", true, false, ConversationLifecycle::Deleting, "Deleting"},
      {"deleting and cancelling", true, true, ConversationLifecycle::Deleting, "Deleting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationRuntimeStateService state;
    if (c.deleting) state.mark_deleting("c1");
    if (c.cancelling) state.mark_cancelling("c1");
    EXPECT_EQ(state.lifecycle_for("c1"), c.expected);
    EXPECT_EQ(state.lifecycle_for("c2"), ConversationLifecycle::Active);
    EXPECT_EQ(debug_name(c.expected), c.debug);
  }
  EXPECT_EQ(debug_name(ConversationLifecycle::ShuttingDown), "ShuttingDown");
}

TEST_F(RuntimeStateTest, MarksAreSetAndClearedIndependently) {
  state_->mark_cancelling("c1");
  EXPECT_TRUE(state_->is_cancelling("c1"));
  EXPECT_FALSE(state_->is_deleting("c1"));
  ASSERT_EQ(logs_.with_message("conversation marked cancelling").size(), 1u);
  EXPECT_EQ(logs_.with_message("conversation marked cancelling")[0].fields["conversation_id"],
            "c1");

  state_->mark_deleting("c1");
  state_->clear_cancelling("c1");
  EXPECT_FALSE(state_->is_cancelling("c1"));
  EXPECT_TRUE(state_->is_deleting("c1"));
  // Clearing what is not there is harmless and silent.
  logs_.clear();
  state_->clear_cancelling("c1");
  state_->clear_deleting("other");
  EXPECT_TRUE(logs_.events().empty());
}

// A claim refused for a held conversation says whether the holder has
// announced its end. Only the claimed turn's announcement counts, and it
// ends with the claim: the next turn starts unannounced.
TEST_F(RuntimeStateTest, ACompletionAnnouncementBelongsToTheClaimedTurn) {
  const auto holder_announced = [&] {
    auto attempt =
        ConversationRuntimeStateService::try_claim_turn_after_announced_end(state_, "c1", "probe");
    EXPECT_FALSE(attempt.claim) << "the probe took the conversation";
    if (!attempt.claim) {
      EXPECT_EQ(attempt.claim.error().reason(), "conversation c1 is already running");
    }
    return attempt.holder_announced;
  };
  state_->mark_completion_announced("c1", "t1");
  auto first = claim("c1", "t1");
  EXPECT_FALSE(holder_announced()) << "noted while no turn was claimed";
  state_->mark_completion_announced("c1", "t0");
  EXPECT_FALSE(holder_announced()) << "an earlier turn";
  state_->mark_completion_announced("c2", "t1");
  EXPECT_FALSE(holder_announced()) << "another conversation";
  state_->mark_completion_announced("c1", "t1");
  EXPECT_TRUE(holder_announced());
  first.release();
  auto second = claim("c1", "t2");
  EXPECT_FALSE(holder_announced());
}

TEST_F(RuntimeStateTest, ConditionalCancelMarkOnlyMarksTheClaimedTurn) {
  auto held = claim("c1", "t1");
  struct Case {
    const char* name;
    const char* conversation_id;
    const char* turn_id;
    bool marked;
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {"the claimed turn", "c1", "t1", true, "t1"},
      {"another turn", "c1", "t2", false, "t1"},
      {"ids compare exactly", "c1", "T1", false, "t1"},
      {"no turn claimed", "c2", "t1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->clear_cancelling(c.conversation_id);
    logs_.clear();
    const CancellingMark mark = state_->mark_cancelling_if_turn(c.conversation_id, c.turn_id);
    EXPECT_EQ(mark.marked, c.marked);
    EXPECT_EQ(mark.active_turn_id, c.active);
    EXPECT_EQ(state_->is_cancelling(c.conversation_id), c.marked);
    auto logged = logs_.with_message("conversation marked cancelling");
    ASSERT_EQ(logged.size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(logged[0].fields["turn_id"], c.turn_id);
    }
  }

  // The release of a marked turn ends its mark, and a turn released
  // before the cancel reaches the mark leaves none behind.
  ASSERT_TRUE(state_->mark_cancelling_if_turn("c1", "t1").marked);
  held.release();
  EXPECT_FALSE(state_->is_cancelling("c1"));
  const CancellingMark late = state_->mark_cancelling_if_turn("c1", "t1");
  EXPECT_FALSE(late.marked);
  EXPECT_FALSE(late.active_turn_id);
  EXPECT_EQ(state_->lifecycle_for("c1"), ConversationLifecycle::Active);
}

TEST_F(RuntimeStateTest, MarkDeletingAnswersWhetherATurnIsClaimed) {
  auto held = claim("busy", "t1");
  struct Case {
    const char* id;
    bool active;
  };
  for (const Case c : {Case{"busy", true}, Case{"idle", false}}) {
    SCOPED_TRACE(c.id);
    logs_.clear();
    EXPECT_EQ(state_->mark_deleting(c.id), c.active);
    EXPECT_TRUE(state_->is_deleting(c.id));
    auto logged = logs_.with_message("conversation marked deleting");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields["conversation_id"], c.id);
    EXPECT_EQ(logged[0].fields["active"], c.active);
    // A repeated mark is harmless.
    EXPECT_EQ(state_->mark_deleting(c.id), c.active);
  }
}

TEST_F(RuntimeStateTest, ReleaseOfADeletedTurnAnswersTrueAndEndsBothMarks) {
  auto turn = claim("c1", "t1");
  // The deletion runs while the turn does; it leaves its mark for the turn.
  EXPECT_TRUE(state_->mark_deleting("c1"));
  state_->mark_cancelling("c1");
  EXPECT_TRUE(state_->is_deleting("c1"));
  logs_.clear();

  EXPECT_TRUE(turn.release());

  EXPECT_FALSE(state_->is_claimed("c1"));
  EXPECT_FALSE(state_->is_deleting("c1"));
  EXPECT_FALSE(state_->is_cancelling("c1"));
  EXPECT_EQ(state_->lifecycle_for("c1"), ConversationLifecycle::Active);
  auto logged = logs_.with_message("conversation runtime turn claim released");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["conversation_id"], "c1");
  EXPECT_EQ(logged[0].fields["turn_id"], "t1");
  EXPECT_EQ(logged[0].fields["deleting"], true);
}

TEST_F(RuntimeStateTest, OnlyTheFirstReleaseActs) {
  std::optional<TurnClaim> first(claim("c1", "t1"));
  EXPECT_FALSE(first->release());
  logs_.clear();

  EXPECT_FALSE(first->release());
  EXPECT_TRUE(logs_.events().empty());

  // The same turn claimed again must survive the old claim's destruction.
  auto again = claim("c1", "t1");
  state_->mark_deleting("c1");
  first.reset();
  EXPECT_EQ(state_->active_turn_id_for("c1"), "t1");
  EXPECT_TRUE(state_->is_deleting("c1"));
}

TEST_F(RuntimeStateTest, ReleaseForAnotherTurnKeepsTheClaimArmed) {
  {
    auto turn = claim("c1", "t1");
    logs_.clear();
    EXPECT_FALSE(turn.release_for_turn("t2"));
    EXPECT_FALSE(turn.release_for_turn("T1"));
    EXPECT_EQ(state_->active_turn_id_for("c1"), "t1");
    EXPECT_TRUE(logs_.events().empty());
  }
  EXPECT_FALSE(state_->is_claimed("c1"));

  auto turn = claim("c1", "t1");
  state_->mark_deleting("c1");
  EXPECT_TRUE(turn.release_for_turn("t1"));
  EXPECT_FALSE(turn.release_for_turn("t1"));
}

TEST_F(RuntimeStateTest, MovingAClaimMovesTheDutyToRelease) {
  std::optional<TurnClaim> from(claim("c1", "t1"));
  TurnClaim to = std::move(*from);
  from.reset();
  EXPECT_TRUE(state_->is_claimed("c1"));
  EXPECT_EQ(to.turn_id(), "t1");

  // Assigning over an armed claim gives the overwritten one up.
  TurnClaim other = claim("c2", "t2");
  to = std::move(other);
  EXPECT_FALSE(state_->is_claimed("c1"));
  EXPECT_TRUE(state_->is_claimed("c2"));
  EXPECT_EQ(to.conversation_id(), "c2");
  state_->mark_deleting("c2");
  EXPECT_TRUE(to.release());
}

TEST_F(RuntimeStateTest, ClaimOutlivingTheServiceReleasesNothing) {
  auto turn = claim("c1", "t1");
  std::weak_ptr<ConversationRuntimeStateService> weak = state_;
  state_.reset();
  EXPECT_TRUE(weak.expired()) << "a claim must not keep the service alive";
  logs_.clear();

  EXPECT_FALSE(turn.release());
  EXPECT_TRUE(logs_.events().empty());
}

TEST_F(RuntimeStateTest, DestroyedClaimWakesItsWaitersOnly) {
  RuntimeStateLoop loop;
  std::optional<TurnClaim> turn(claim("c1", "t1"));
  auto other = claim("c2", "t2");
  UnclaimWaiter waiter(loop, *state_, "c1");
  UnclaimWaiter free_waiter(loop, *state_, "never-claimed");
  loop.io.poll();
  EXPECT_TRUE(free_waiter.done);
  EXPECT_FALSE(waiter.done);

  // A release of another conversation wakes it, but it keeps waiting.
  other.release();
  loop.io.poll();
  EXPECT_FALSE(waiter.done);

  turn.reset();
  EXPECT_FALSE(state_->is_claimed("c1"));
  loop.io.poll();
  EXPECT_TRUE(waiter.done);
}

TEST_F(RuntimeStateTest, WaiterKeepsWaitingWhenClaimedAgainBeforeItResumes) {
  RuntimeStateLoop loop;
  std::optional<TurnClaim> turn(claim("c1", "t1"));
  UnclaimWaiter waiter(loop, *state_, "c1");
  loop.io.poll();  // registered and suspended
  turn.reset();
  auto next = claim("c1", "t2");  // claimed again before the waiter resumes
  loop.io.poll();
  EXPECT_FALSE(waiter.done) << "the conversation is claimed again";
  next.release();
  loop.io.poll();
  EXPECT_TRUE(waiter.done);
}

// A turn that announced its end is waited for until it lets go, and only
// that turn: neither one that announced nothing nor the next one claimed.
TEST_F(RuntimeStateTest, AnAnnouncedTurnIsWaitedForUntilItsReleaseAlone) {
  RuntimeStateLoop loop;
  UnclaimWaiter unclaimed(loop, *state_, "c1", true);
  loop.io.poll();
  EXPECT_TRUE(unclaimed.done);
  std::optional<TurnClaim> turn(claim("c1", "t1"));
  UnclaimWaiter unannounced(loop, *state_, "c1", true);
  loop.io.poll();
  EXPECT_TRUE(unannounced.done) << "a turn that is still starting or running";
  state_->mark_completion_announced("c1", "t1");
  UnclaimWaiter announced(loop, *state_, "c1", true);
  loop.io.poll();
  EXPECT_FALSE(announced.done);

  turn.reset();
  auto next = claim("c1", "t2");  // claimed again before the waiter resumes
  loop.io.poll();
  EXPECT_TRUE(announced.done) << "it waited for the next turn too";
  EXPECT_TRUE(state_->is_claimed("c1"));
}

TEST_F(RuntimeStateTest, CancelledWaiterReturns) {
  RuntimeStateLoop loop;
  auto turn = claim("c1", "t1");
  UnclaimWaiter waiter(loop, *state_, "c1");
  loop.io.poll();
  ASSERT_FALSE(waiter.done);

  waiter.cancel.emit(asio::cancellation_type::terminal);
  loop.io.poll();

  EXPECT_TRUE(waiter.done);
  EXPECT_TRUE(state_->is_claimed("c1"));
}

TEST_F(RuntimeStateTest, SummaryFromParts) {
  using Kind = ConversationRuntimeStateKind;
  struct Case {
    const char* name;
    bool claimed;
    bool cancelling;
    std::optional<ConversationStatus> task_status;
    std::uint64_t pending;
    Kind state;
  };
  const Case cases[] = {
      {"pending questions beat cancelling", true, true, ConversationStatus::Running, 2,
       Kind::WaitingConfirmation},
      {"cancelling beats running", true, true, ConversationStatus::Running, 0, Kind::Cancelling},
      {"running task", true, false, ConversationStatus::Running, 0, Kind::Running},
      {"running task without claim", false, false, ConversationStatus::Running, 0, Kind::Running},
      {"claimed, task pending", true, false, ConversationStatus::Pending, 0, Kind::Starting},
      {"claimed, no task yet", true, false, std::nullopt, 0, Kind::Starting},
      {"finished task, no claim", false, false, ConversationStatus::Finished, 0, Kind::Idle},
      {"nothing", false, false, std::nullopt, 0, Kind::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<ConversationRuntimeStateService>();
    std::optional<TurnClaim> held;
    if (c.claimed)
      held.emplace(*ConversationRuntimeStateService::try_claim_turn(state, "c1", "t1"));
    if (c.cancelling) state->mark_cancelling("c1");
    const bool has_task = c.task_status.has_value();

    auto summary = state->summary_from_parts("c1", c.task_status, has_task, c.pending);

    EXPECT_EQ(summary.state, c.state);
    EXPECT_EQ(summary.can_send_message, c.state == Kind::Idle);
    EXPECT_EQ(summary.is_processing, c.state != Kind::Idle);
    EXPECT_EQ(summary.has_task, has_task);
    EXPECT_EQ(summary.task_status, c.task_status);
    EXPECT_EQ(summary.pending_confirmations, c.pending);
    EXPECT_EQ(summary.turn_id, c.claimed ? std::optional<std::string>("t1") : std::nullopt);
  }
}

TEST_F(RuntimeStateTest, ConcurrentClaimsForOneConversationHaveOneWinner) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "c" + std::to_string(round);
    std::vector<std::optional<ConversationResult<TurnClaim>>> results(kThreads);
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] =
              ConversationRuntimeStateService::try_claim_turn(state_, id, "t" + std::to_string(i));
        });
      }
    }
    int winners = 0;
    std::string winning_turn;
    for (auto& r : results) {
      if (r->has_value()) {
        ++winners;
        winning_turn = (*r)->turn_id();
      } else {
        EXPECT_EQ(r->error().reason(), "conversation " + id + " is already running");
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(state_->active_turn_id_for(id), winning_turn);
    results.clear();
    EXPECT_FALSE(state_->is_claimed(id));
  }
}

}  // namespace
}  // namespace quroui::conversation
