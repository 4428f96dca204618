#include "quroui_team/team_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "quroui_team/team_run_test_fixture.h"

namespace quroui::team {
namespace {

using testing::TeamRunTest;
using Events = std::vector<std::string>;
using S = TeamWakeSource;

// --- wake acquisition ------------------------------------------------------------

// Where slot s2 (a teammate) stands when the wake arrives; the lead s1 has
// a queued wake throughout, so the run stays open.
enum class Place {
  NoRun,
  Cancelling,
  Idle,
  Pending,
  Busy,
  Paused,
  WelcomeLeased,
  BusyWelcomeLeased
};

class WakeTableTest : public TeamRunTest {
 protected:
  void put_s2(Place place) {
    if (place == Place::NoRun) return;
    user_wake("s1", kLead);
    switch (place) {
      case Place::Cancelling:
        ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
        break;
      case Place::Pending:
        message("s2", kMate);
        break;
      case Place::Busy:
        message("s2", kMate);
        claim("s2", kMate);
        break;
      case Place::Paused:
        message("s2", kMate);
        ASSERT_TRUE(run(manager_->pause_slot_work("s2", std::nullopt)));
        break;
      case Place::WelcomeLeased:
        lease("s2", kMate, S::SpawnWelcome);
        break;
      case Place::BusyWelcomeLeased:
        lease("s2", kMate, S::SpawnWelcome);
        message("s2", kMate);
        claim("s2", kMate);
        break;
      default:
        break;
    }
  }
};

// Every source against every place of the slot. "+" acquires (a lease of
// that source, no event); a reason suppresses (no lease, one
// "team.runUpdated"); "!" and a text refuses (no event).
TEST_F(WakeTableTest, EverySourceAgainstEverySlotState) {
  struct Case {
    S source;
    Place place;
    bool intent;
    std::string expect;
  };
  const std::string busy = "!Team slot is busy: s2";
  const std::string nodedupe = "background_notification_deduped";
  const std::vector<Case> cases = {
      {S::UserMessage, Place::Idle, false, "+"},
      {S::UserMessage, Place::Pending, false, "+"},
      {S::UserMessage, Place::Busy, false, busy},
      {S::UserMessage, Place::Paused, false, "+"},
      {S::UserIntervention, Place::Idle, false, "+"},
      {S::UserIntervention, Place::Pending, false, "+"},
      {S::UserIntervention, Place::Busy, false, busy},
      {S::UserIntervention, Place::Paused, false, "+"},
      {S::McpSendMessage, Place::Idle, false, "+"},
      {S::McpSendMessage, Place::Pending, false, "+"},
      {S::McpSendMessage, Place::Busy, false, "+"},
      {S::McpSendMessage, Place::Paused, false, "paused_slot_background_wake"},
      {S::McpShutdownRequest, Place::Idle, false, "+"},
      {S::McpShutdownRequest, Place::Pending, false, "+"},
      {S::McpShutdownRequest, Place::Busy, false, "+"},
      {S::McpShutdownRequest, Place::Paused, false, "+"},
      {S::SpawnWelcome, Place::Idle, false, "+"},
      {S::SpawnWelcome, Place::Pending, false, "spawn_welcome_already_pending"},
      {S::SpawnWelcome, Place::Busy, false,
       "!Invalid request: spawn welcome target is already busy"},
      {S::SpawnWelcome, Place::Paused, false, "+"},
      {S::SpawnWelcome, Place::WelcomeLeased, false, "duplicate_spawn_welcome"},
      // The duplicate check comes before the busy refusal.
      {S::SpawnWelcome, Place::BusyWelcomeLeased, false, "duplicate_spawn_welcome"},
      {S::IdleNotification, Place::Idle, false, "background_notification_without_wake_target"},
      {S::IdleNotification, Place::Idle, true, "+"},
      {S::IdleNotification, Place::Pending, true, nodedupe},
      {S::IdleNotification, Place::Busy, true, nodedupe},
      {S::IdleNotification, Place::Paused, true, nodedupe},
      {S::InterruptedNotification, Place::Idle, false,
       "background_notification_without_wake_target"},
      {S::InterruptedNotification, Place::Idle, true, "+"},
      {S::InterruptedNotification, Place::Pending, false, nodedupe},
      {S::InterruptedNotification, Place::Busy, false, nodedupe},
      {S::InterruptedNotification, Place::Paused, false, nodedupe},
  };
  std::vector<Case> all = cases;
  for (S recovery : {S::SpawnAttachFailure, S::CrashNotification, S::InactivityTimeout,
                     S::ShutdownRejected, S::RecoveryDrain}) {
    all.push_back({recovery, Place::Idle, false, "+"});
    all.push_back({recovery, Place::Pending, false, "+"});
    all.push_back({recovery, Place::Busy, false, "+"});
    all.push_back({recovery, Place::Paused, false, "paused_slot_recovery_wake"});
  }
  const std::string no_run = "!Invalid request: no active team run for run-scoped wake";
  all.push_back({S::McpSendMessage, Place::NoRun, false, no_run});
  all.push_back({S::RecoveryDrain, Place::Cancelling, false, no_run});
  all.push_back({S::McpShutdownRequest, Place::Cancelling, false, no_run});

  for (const Case& c : all) {
    SCOPED_TRACE(std::string(to_string(c.source)) + " place " +
                 std::to_string(static_cast<int>(c.place)) + (c.intent ? " intent" : ""));
    bus_ = std::make_shared<realtime::RecordingBroadcaster>();
    manager_ = std::make_unique<TeamRunManager>("t1", TeamEventEmitter("t1", bus_),
                                                [this] { return now_; });
    seen_ = 0;
    put_s2(c.place);
    new_events();
    auto got = run(manager_->acquire_run_scoped_wake_with_intent("s2", kMate, c.source, c.intent));
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ("!" + got.error().to_string(), c.expect);
      EXPECT_EQ(new_events(), Events{});
    } else if (c.expect == "+") {
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->acquired()) << got->suppressed_reason;
      EXPECT_EQ(got->lease->wake_source, c.source);
      EXPECT_EQ(got->lease->slot_id, "s2");
      EXPECT_FALSE(got->lease->accepted_as_new_run);
      EXPECT_EQ(new_events(), Events{});
    } else {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->acquired());
      EXPECT_EQ(got->suppressed_reason, c.expect);
      EXPECT_EQ(new_events(), Events{"team.runUpdated"});
    }
  }
}

TEST_F(TeamRunTest, UserMessageOpensJoinsOrIsRefused) {
  auto first = run(manager_->acquire_user_message_wake("s1", kLead));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->lease.accepted_as_new_run);
  EXPECT_EQ(first->lease.wake_source, S::UserMessage);
  EXPECT_EQ(first->ack.status, TeamRunStatus::Accepted);
  EXPECT_TRUE(first->ack.has_user_intervention);
  EXPECT_EQ(first->ack.target_slot_id, "s1");
  EXPECT_EQ(new_events(), Events{"team.runAccepted"});
  EXPECT_EQ(last_data()["team_run_id"], first->ack.team_run_id);

  // A reservation makes the slot busy for the user too.
  commit(first->lease.lease_id);
  claim("s1", kLead);
  auto busy = run(manager_->acquire_user_message_wake("s1", kLead));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "Team slot is busy: s1");

  // Another slot joins with a user_intervention lease and no event.
  new_events();
  auto join = run(manager_->acquire_user_message_wake("s2", kMate));
  ASSERT_TRUE(join);
  EXPECT_FALSE(join->lease.accepted_as_new_run);
  EXPECT_EQ(join->lease.wake_source, S::UserIntervention);
  EXPECT_EQ(join->ack.team_run_id, first->ack.team_run_id);
  EXPECT_EQ(join->ack.accepted_slot_id, "s2");
  EXPECT_EQ(join->ack.target_slot_id, "s1");
  EXPECT_EQ(new_events(), Events{});

  ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
  auto refused = run(manager_->acquire_user_message_wake("s3", kMate));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid request: team run " + first->ack.team_run_id + " is cancelling");
}

// User wakes are served first come first served, ahead of background
// wakes; a retried claim goes back to the very front.
TEST_F(TeamRunTest, QueueDisciplineAndRetryAtTheFront) {
  user_wake("s1", kLead, "lead");
  message("s2", kMate, "bg1");
  message("s2", kMate, "bg2");
  commit(lease("s2", kMate, S::UserIntervention).lease_id, "u1");
  commit(lease("s2", kMate, S::UserIntervention).lease_id, "u2");
  message("s2", kMate, "bg3");

  StartingChildReservation first = claim("s2", kMate);
  EXPECT_EQ(first.trigger_message_id, "u1");
  EXPECT_EQ(first.conversation_id, "c-s2");
  run_void(manager_->retry_child_start_later(first.reservation_id,
                                             "agent turn skipped: already running"));
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) order.push_back(claim("s2", kMate).trigger_message_id.value_or("?"));
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "bg1", "bg2", "bg3"}));
  EXPECT_FALSE(run(manager_->claim_wake_for_turn("s2", kMate, "c-s2")));
}

TEST_F(TeamRunTest, LeaseSettlesOnce) {
  user_wake("s1", kLead);
  TeamRunOperationLease l = lease("s2", kMate, S::McpSendMessage);
  new_events();
  commit(l.lease_id, "m1");
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});
  EXPECT_EQ(work("s2")->pending_wake_count, 1u);

  const std::string missing = "Invalid request: team run operation lease missing: " + l.lease_id;
  auto again = run(manager_->commit_operation_lease(l.lease_id, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), missing);
  auto abort = run(manager_->abort_operation_lease(l.lease_id, "mailbox_write_failed"));
  ASSERT_FALSE(abort);
  EXPECT_EQ(abort.error().to_string(), missing);
  EXPECT_EQ(work("s2")->pending_wake_count, 1u);
  EXPECT_EQ(new_events(), Events{});
}

// An aborted last lease leaves nothing of the run: it completes at once.
TEST_F(TeamRunTest, AbortingTheLastLeaseCompletesTheRun) {
  auto wake = run(manager_->acquire_user_message_wake("s1", kLead));
  ASSERT_TRUE(wake);
  TeamRunOperationLease other = lease("s2", kMate, S::McpSendMessage);
  new_events();
  ASSERT_TRUE(run(manager_->abort_operation_lease(wake->lease.lease_id, "mailbox_write_failed")));
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});
  EXPECT_TRUE(run_held());
  ASSERT_TRUE(run(manager_->abort_operation_lease(other.lease_id, "mailbox_write_failed")));
  EXPECT_EQ(new_events(), Events{"team.runCompleted"});
  EXPECT_EQ(last_data()["status"], "completed");
  EXPECT_FALSE(run_held());
}

// A slot that will never get a loop: only its own wakes go, the run ends
// when they were all it waited for, and the mark outlives the run.
TEST_F(TeamRunTest, DetachingASlotDropsOnlyItsWakesAndOutlivesTheRun) {
  user_wake("s1", kLead);
  commit(lease("s3", kMate, S::SpawnWelcome).lease_id, "welcome");
  message("s3", kMate);
  message("s2", kMate);
  new_events();
  run_void(manager_->detach_slot("s3"));
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});
  EXPECT_FALSE(work("s3").has_value());
  ASSERT_TRUE(work("s2").has_value());
  EXPECT_EQ(work("s2")->pending_wake_count, 1u);

  // What is left of the run is served; nothing waits for s3 any more.
  complete(start("s1", kLead, "turn-1"));
  complete(start("s2", kMate, "turn-2"));
  EXPECT_FALSE(run_held());
  EXPECT_EQ(bus_->events().back().name, "team.runCompleted");

  EXPECT_TRUE(run(manager_->is_slot_detached("s3")));
  EXPECT_FALSE(run(manager_->is_slot_detached("s2")));
  user_wake("s1", kLead);
  EXPECT_TRUE(run(manager_->is_slot_detached("s3"))) << "for the session, not the run";
}

// --- child turns and the run's end -------------------------------------------------

TEST_F(TeamRunTest, ChildTurnEventsAndCompletion) {
  user_wake("s1", kLead);
  message("s2", kMate);
  new_events();
  StartingChildReservation r1 = claim("s1", kLead);
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});
  ActiveChildTurn t1 = turn_of(r1, "turn-1", now_);
  EXPECT_FALSE(run(manager_->record_child_started(r1.reservation_id, t1)));
  EXPECT_EQ(new_events(), (Events{"team.runStarted", "team.childTurnStarted"}));
  EXPECT_EQ(last_data()["status"], "running");
  EXPECT_EQ(last_data()["turn_id"], "turn-1");
  ActiveChildTurn t2 = start("s2", kMate, "turn-2");
  EXPECT_EQ(new_events(), (Events{"team.runUpdated", "team.runUpdated", "team.childTurnStarted"}));

  // A late completion of an older turn of the slot changes nothing.
  run_void(manager_->record_child_completed("s1", "turn-0", TeamRunStatus::Completed));
  EXPECT_EQ(new_events(), Events{});
  EXPECT_EQ(work("s1")->active_turn_id, "turn-1");

  complete(t1);
  EXPECT_EQ(new_events(), (Events{"team.childTurnCompleted", "team.runUpdated"}));
  complete(t2);
  EXPECT_EQ(new_events(), (Events{"team.childTurnCompleted", "team.runCompleted"}));
  EXPECT_EQ(last_data()["status"], "completed");
  EXPECT_FALSE(run_held());
}

TEST_F(TeamRunTest, FailedChildFailsTheRunAtOnce) {
  user_wake("s1", kLead);
  message("s2", kMate);
  message("s3", kMate);
  ActiveChildTurn t1 = start("s1", kLead, "turn-1");
  start("s2", kMate, "turn-2");
  new_events();
  complete(t1, TeamRunStatus::Failed);
  auto events = bus_->events();
  EXPECT_EQ(new_events(), (Events{"team.childTurnCompleted", "team.runFailed"}));
  EXPECT_EQ(events[events.size() - 2].data["status"], "failed");
  EXPECT_EQ(last_data()["status"], "failed");
  EXPECT_FALSE(run_held());
}

// A teammate removed while it holds work: the work leaves the books with
// it, the run ends by the same rule as when that work had ended, and what
// the removed slot's loop reports late changes nothing.
TEST_F(TeamRunTest, RemovingASlotEndsItsWorkInTheRunAndItsLateReportsChangeNothing) {
  enum Holds { Running, Starting, Queued, Leased };
  struct Case {
    const char* what;
    Holds holds;
    bool cancelling;
    Events on_removal;
    // The removal stops the agent before the books settle: the turn
    // reports its failure while the slot is leaving.
    bool fails_while_leaving = false;
  };
  const std::vector<Case> cases = {
      {"running turn", Running, false, {"team.childTurnCancelled", "team.runCompleted"}},
      {"starting turn", Starting, false, {"team.runCompleted"}},
      {"queued wake", Queued, false, {"team.runCompleted"}},
      {"open lease", Leased, false, {"team.runCompleted"}},
      {"running turn, cancelling", Running, true, {"team.childTurnCancelled", "team.runCancelled"}},
      {"starting turn, cancelling", Starting, true, {"team.runCancelled"}},
      {"running turn failing while leaving",
       Running,
       false,
       {"team.childTurnCancelled", "team.runCompleted"},
       true},
      {"starting turn failing while leaving", Starting, false, {"team.runCompleted"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_ = std::make_unique<TeamRunManager>("t1", TeamEventEmitter("t1", bus_),
                                                [this] { return now_; });
    user_wake("s1", kLead);
    const ActiveChildTurn lead_turn = start("s1", kLead, "turn-1");
    ActiveChildTurn mate_turn;
    StartingChildReservation mate_start;
    if (c.holds == Leased) {
      lease("s2", kMate, S::McpSendMessage);
    } else {
      message("s2", kMate);
    }
    if (c.holds == Running) mate_turn = start("s2", kMate, "turn-2");
    if (c.holds == Starting) mate_start = claim("s2", kMate);
    if (c.cancelling) {
      ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
      run_void(manager_->record_child_cancelled(lead_turn));
    } else {
      complete(lead_turn);
    }
    ASSERT_TRUE(run_held()) << "the teammate's work keeps the run open";
    new_events();

    if (c.fails_while_leaving) {
      run_void(manager_->mark_slot_leaving("s2"));
      if (c.holds == Running) complete(mate_turn, TeamRunStatus::Failed);
      if (c.holds == Starting) {
        run_void(manager_->record_child_start_failed(mate_start.reservation_id, "agent gone"));
      }
    }
    run_void(manager_->remove_slot("s2"));
    EXPECT_EQ(new_events(), c.on_removal);
    EXPECT_FALSE(run_held());

    // A new run; the removed slot's loop reports what became of its turn.
    user_wake("s1", kLead);
    new_events();
    if (c.holds == Running) {
      run_void(manager_->record_child_completed("s2", "turn-2", TeamRunStatus::Failed));
      run_void(manager_->complete_failed("s2"));
      run_void(manager_->record_child_cancelled(mate_turn));
    }
    if (c.holds == Starting) {
      EXPECT_TRUE(run(manager_->record_child_started(mate_start.reservation_id,
                                                     turn_of(mate_start, "turn-2", now_))))
          << "a removed slot's turn is stopped at its start";
      run_void(manager_->record_child_start_failed(mate_start.reservation_id, "agent gone"));
    }
    EXPECT_EQ(new_events(), Events{});
    auto refused = run(manager_->acquire_run_scoped_wake("s2", kMate, S::McpSendMessage));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TeamError::Kind::AgentNotFound);
    EXPECT_FALSE(run(manager_->acquire_user_message_wake("s2", kMate)));
    complete(start("s1", kLead, "turn-3"));
    EXPECT_EQ(new_events().back(), "team.runCompleted");
  }
}

// What keeps a run open when its last turn ends: a paused slot, an open
// lease.
TEST_F(TeamRunTest, PausedSlotOrOpenLeaseKeepsTheRunOpen) {
  for (const bool paused_slot : {true, false}) {
    SCOPED_TRACE(paused_slot ? "paused slot" : "open lease");
    manager_ = std::make_unique<TeamRunManager>("t1", TeamEventEmitter("t1", bus_),
                                                [this] { return now_; });
    user_wake("s1", kLead);
    ActiveChildTurn t1 = start("s1", kLead, "turn-1");
    if (paused_slot) {
      message("s2", kMate);
      ASSERT_TRUE(run(manager_->pause_slot_work("s2", std::nullopt)));
    } else {
      lease("s3", kMate, S::McpShutdownRequest);
    }
    new_events();
    complete(t1);
    EXPECT_EQ(new_events(), (Events{"team.childTurnCompleted", "team.runUpdated"}));
    EXPECT_TRUE(run_held());
    EXPECT_FALSE(run(manager_->maybe_complete()));
  }
}

TEST_F(TeamRunTest, StartFailureFailsTheRunAndEmptyWakeCompletesIt) {
  user_wake("s1", kLead);
  StartingChildReservation r = claim("s1", kLead);
  new_events();
  run_void(manager_->record_child_start_failed(r.reservation_id, "agent turn failed: spawn"));
  EXPECT_EQ(new_events(), Events{"team.runFailed"});
  EXPECT_FALSE(run_held());

  user_wake("s1", kLead);
  const auto front = run(manager_->front_pending_wake("s1"));
  ASSERT_TRUE(front);
  new_events();
  EXPECT_FALSE(run(manager_->record_empty_wake_observed("s1", front)));
  EXPECT_EQ(new_events(), Events{"team.runCompleted"});
  EXPECT_FALSE(run_held());
}

// An empty pass drops only the wake it read before the mailbox: a wake
// committed after that read (its row unseen) stays for the next pass. The
// loop is told to look again only when it dropped one and more are queued
// (wakes whose rows an earlier turn read), never for a wake that came
// after its read (that one's commit notified it).
TEST_F(TeamRunTest, AnEmptyPassDropsOnlyTheWakeItSaw) {
  struct Case {
    const char* name;
    bool saw_a_wake;
    int queued_behind;  // more wakes of the slot, committed before the read
    bool later_user_wake;
    std::size_t left;
    bool look_again;
  };
  const Case cases[] = {
      {"the wake seen is still first: dropped", true, 0, false, 1, false},
      {"no wake seen, one committed after: kept", false, 0, true, 2, false},
      {"a user wake went ahead of the one seen: nothing dropped", true, 0, true, 3, false},
      {"the wake seen dropped, two more queued: look again", true, 2, false, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = std::make_unique<TeamRunManager>("t1", TeamEventEmitter("t1", bus_),
                                                [this] { return now_; });
    user_wake("s1", kLead);  // keeps the run open
    std::optional<PendingWake> seen;
    if (c.saw_a_wake) {
      message("s2", kMate, "row-1");
      for (int i = 0; i < c.queued_behind; ++i) message("s2", kMate, "row-b" + std::to_string(i));
      seen = run(manager_->front_pending_wake("s2"));
      ASSERT_TRUE(seen);
    }
    if (c.later_user_wake) user_wake("s2", kMate, "row-2");
    EXPECT_EQ(run(manager_->record_empty_wake_observed("s2", seen)), c.look_again);
    ASSERT_TRUE(run_held());
    const auto s2 = work("s2");
    EXPECT_EQ(work("s1")->pending_wake_count + (s2 ? s2->pending_wake_count : 0), c.left);
  }
}

// --- cancellation ------------------------------------------------------------------

// Whatever settles the last thing a cancelling run waits for ends it as
// cancelled: its running turns, an open lease (committed or aborted, both
// refused), a starting reservation (its start retried or failed). Each
// case settles the others first, then its own.
TEST_F(TeamRunTest, CancelEndsWhenItsLastWorkSettles) {
  enum Step { Lease, Reservation, Turns };
  struct Case {
    const char* what;
    Step last;
    bool abort_lease = false;
    bool fail_start = false;
    bool turns_complete = false;  // they end on their own instead
  };
  const std::vector<Case> cases = {
      {.what = "children cancelled", .last = Turns},
      {.what = "children completed", .last = Turns, .turns_complete = true},
      {.what = "lease committed", .last = Lease},
      {.what = "lease aborted", .last = Lease, .abort_lease = true},
      {.what = "reservation retried", .last = Reservation},
      {.what = "reservation failed", .last = Reservation, .fail_start = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_ = std::make_unique<TeamRunManager>("t1", TeamEventEmitter("t1", bus_),
                                                [this] { return now_; });
    user_wake("s1", kLead);
    message("s2", kMate);
    message("s3", kMate);
    const ActiveChildTurn t1 = start("s1", kLead, "turn-1");
    const ActiveChildTurn t2 = start("s2", kMate, "turn-2");
    const StartingChildReservation r3 = claim("s3", kMate);
    message("s2", kMate);
    const TeamRunOperationLease open = lease("s1", kLead, S::McpShutdownRequest);
    ASSERT_TRUE(run(manager_->begin_cancel("s3", std::string("user"))));
    EXPECT_EQ(new_events().back(), "team.runUpdated");
    EXPECT_EQ(last_data()["status"], "cancelling");
    EXPECT_EQ(last_data()["pending_wake_count"], 0);

    auto settle = [&](Step step) {
      switch (step) {
        case Lease: {
          auto done =
              c.abort_lease
                  ? run(manager_->abort_operation_lease(open.lease_id, "mailbox_write_failed"))
                  : run(manager_->commit_operation_lease(open.lease_id, std::nullopt));
          ASSERT_FALSE(done);
          EXPECT_EQ(done.error().to_string(),
                    "Invalid request: team run operation lease missing: " + open.lease_id);
          break;
        }
        case Reservation:
          if (c.fail_start) {
            run_void(
                manager_->record_child_start_failed(r3.reservation_id, "agent turn failed: x"));
          } else {
            run_void(manager_->retry_child_start_later(r3.reservation_id, "agent turn skipped: x"));
          }
          break;
        case Turns:
          for (const ActiveChildTurn& t : {t1, t2}) {
            if (c.turns_complete) {
              complete(t);
            } else {
              run_void(manager_->record_child_cancelled(t));
            }
          }
          break;
      }
    };
    for (Step step : {Lease, Reservation, Turns}) {
      if (step != c.last) settle(step);
    }
    const Events before = new_events();
    EXPECT_EQ(std::count(before.begin(), before.end(), "team.runCancelled"), 0);
    EXPECT_EQ(std::count(before.begin(), before.end(), "team.runFailed"), 0);
    EXPECT_TRUE(run_held());
    settle(c.last);
    const Events last = new_events();
    EXPECT_EQ(std::count(last.begin(), last.end(), "team.runCancelled"), 1);
    EXPECT_EQ(std::count(last.begin(), last.end(), "team.runFailed"), 0);
    EXPECT_FALSE(run_held());
    EXPECT_FALSE(run(manager_->try_complete_cancelled()));
  }
}

TEST_F(TeamRunTest, ChildStartingAfterCancelIsReturnedForCancellation) {
  user_wake("s1", kLead);
  StartingChildReservation r = claim("s1", kLead);
  ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
  new_events();
  ActiveChildTurn turn = turn_of(r, "turn-1", now_);
  auto back = run(manager_->record_child_started(r.reservation_id, turn));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->turn_id, "turn-1");
  EXPECT_EQ(new_events(), (Events{"team.runUpdated", "team.childTurnStarted"}));
  EXPECT_EQ(bus_->events().end()[-2].data["status"], "cancelling");

  run_void(manager_->record_child_cancelled(*back));
  EXPECT_EQ(new_events(), (Events{"team.runCancelled", "team.childTurnCancelled"}));
  EXPECT_EQ(last_data()["status"], "cancelled");
  EXPECT_FALSE(run_held());
}

TEST_F(TeamRunTest, CancelRefusals) {
  auto none = run(manager_->begin_cancel(std::nullopt, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Invalid request: no active team run to cancel");
  const std::string run_id = user_wake("s1", kLead);
  auto stranger = run(manager_->begin_cancel("zz", std::nullopt));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().to_string(), "Agent not found: zz");
  EXPECT_EQ(work("s1")->pending_wake_count, 1u);  // nothing changed
}

TEST_F(TeamRunTest, CancelChildTargets) {
  const std::string run_id = user_wake("s1", kLead);
  message("s2", kMate);
  message("s3", kMate);
  ActiveChildTurn t1 = start("s1", kLead, "turn-1");
  StartingChildReservation r2 = claim("s2", kMate);

  auto active = run(manager_->begin_cancel_child("s1", run_id));
  ASSERT_TRUE(active);
  EXPECT_EQ(std::get<ActiveChildTurn>(*active).turn_id, "turn-1");
  auto starting = run(manager_->begin_cancel_child("s2", run_id));
  ASSERT_TRUE(starting);
  EXPECT_EQ(std::get<StartingChildReservation>(*starting).reservation_id, r2.reservation_id);
  EXPECT_TRUE(std::get<StartingChildReservation>(*starting).cancel_requested);

  struct Refusal {
    std::string slot, run_id, text;
  };
  const std::vector<Refusal> refusals = {
      {"s1", "other", "Invalid request: agent s1 is not active in team run other"},
      {"s2", "other", "Invalid request: agent s2 is not starting in team run other"},
      {"s3", run_id, "Invalid request: agent s3 has no active or starting child turn"},
  };
  for (const Refusal& r : refusals) {
    auto got = run(manager_->begin_cancel_child(r.slot, r.run_id));
    ASSERT_FALSE(got) << r.slot;
    EXPECT_EQ(got.error().to_string(), r.text);
  }

  // The marked reservation's turn is handed back as soon as it starts; the
  // run stays active and running.
  auto back = run(manager_->record_child_started(r2.reservation_id, turn_of(r2, "turn-2", now_)));
  ASSERT_TRUE(back);
  EXPECT_EQ(run(manager_->active_run_id()), run_id);

  ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
  auto late = run(manager_->begin_cancel_child("s1", run_id));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Invalid request: no active team run");
  (void)t1;
}

// --- pause -----------------------------------------------------------------------

TEST_F(TeamRunTest, PauseHoldsWakesBackUntilTheUserResumes) {
  user_wake("s1", kLead);
  for (int i = 0; i < 3; ++i) message("s2", kMate);
  new_events();
  auto paused = run(manager_->pause_slot_work("s2", std::nullopt));
  ASSERT_TRUE(paused);
  ASSERT_TRUE(std::holds_alternative<PausedNow>(paused->outcome));
  EXPECT_FALSE(std::get<PausedNow>(paused->outcome).reservation);
  EXPECT_EQ(new_events(), Events{});  // the caller sends the payload
  auto s2 = work("s2");
  ASSERT_TRUE(s2);
  EXPECT_TRUE(s2->paused);
  EXPECT_EQ(s2->suppressed_wake_count, 3u);
  EXPECT_EQ(s2->pending_wake_count, 0u);

  // Background work is counted, a shutdown request still passes.
  auto held = run(manager_->acquire_run_scoped_wake("s2", kMate, S::IdleNotification));
  ASSERT_TRUE(held && !held->acquired());
  EXPECT_EQ(work("s2")->suppressed_wake_count, 4u);
  commit(lease("s2", kMate, S::McpShutdownRequest).lease_id);
  EXPECT_EQ(work("s2")->suppressed_wake_count, 4u);
  ActiveChildTurn shutdown_turn = start("s2", kMate, "turn-shutdown");
  complete(shutdown_turn);
  EXPECT_FALSE(run(manager_->release_suppressed_wake_if_resumed("s2", kMate)));  // still paused

  // The user's message resumes the slot; after its turn one wake comes
  // back, whatever the count.
  auto resume = run(manager_->acquire_user_message_wake("s2", kMate));
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->lease.wake_source, S::UserIntervention);
  EXPECT_FALSE(resume->lease.accepted_as_new_run);
  EXPECT_TRUE(resume->ack.has_user_intervention);
  EXPECT_FALSE(work("s2")->paused);
  commit(resume->lease.lease_id);
  ActiveChildTurn user_turn = start("s2", kMate, "turn-user");
  complete(user_turn);
  new_events();
  EXPECT_EQ(run(manager_->release_suppressed_wake_if_resumed("s2", kMate)), S::IdleNotification);
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});
  s2 = work("s2");
  EXPECT_EQ(s2->pending_wake_count, 1u);
  EXPECT_EQ(s2->suppressed_wake_count, 0u);
  EXPECT_FALSE(run(manager_->release_suppressed_wake_if_resumed("s2", kMate)));
}

TEST_F(TeamRunTest, PauseWithReservationMarksItAndKeepsItTracked) {
  user_wake("s1", kLead);
  message("s2", kMate);
  StartingChildReservation r = claim("s2", kMate);
  auto paused = run(manager_->pause_slot_work("s2", std::string("too noisy")));
  ASSERT_TRUE(paused);
  const auto& now_paused = std::get<PausedNow>(paused->outcome);
  ASSERT_TRUE(now_paused.reservation);
  EXPECT_EQ(now_paused.reservation->reservation_id, r.reservation_id);
  EXPECT_TRUE(now_paused.reservation->cancel_requested);
  EXPECT_EQ(work("s2")->starting_child_count, 1u);
  EXPECT_TRUE(work("s2")->paused);

  // Its start is handed back for cancellation; the run is not failed.
  auto back = run(manager_->record_child_started(r.reservation_id, turn_of(r, "turn-2", now_)));
  ASSERT_TRUE(back);
  run_void(manager_->record_child_cancelled(*back));
  EXPECT_TRUE(run(manager_->active_run_id()));
  EXPECT_FALSE(work("s2")->active_turn_id);
}

TEST_F(TeamRunTest, PauseOfRunningTurnAndItsCompletion) {
  user_wake("s1", kLead);
  message("s2", kMate);
  ActiveChildTurn t2 = start("s2", kMate, "turn-2");
  message("s2", kMate);
  auto asked = run(manager_->pause_slot_work("s2", std::nullopt));
  ASSERT_TRUE(asked);
  ASSERT_TRUE(std::holds_alternative<PauseActiveChild>(asked->outcome));
  EXPECT_EQ(std::get<PauseActiveChild>(asked->outcome).turn.turn_id, "turn-2");
  EXPECT_FALSE(work("s2")->paused);

  new_events();
  run_void(manager_->complete_pause_after_child_cancelled(t2, std::nullopt));
  EXPECT_EQ(new_events(), (Events{"team.childTurnCancelled", "team.runUpdated"}));
  auto s2 = work("s2");
  EXPECT_TRUE(s2->paused);
  EXPECT_EQ(s2->suppressed_wake_count, 1u);
  EXPECT_FALSE(s2->active_turn_id);

  auto refused = run(manager_->pause_slot_work("zz", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Agent not found: zz");
}

// A run that began cancelling while the pause waited for the cancellation
// only loses the turn, which may end it.
TEST_F(TeamRunTest, PauseCompletionOnCancellingRunOnlySettlesTheTurn) {
  user_wake("s1", kLead);
  ActiveChildTurn t1 = start("s1", kLead, "turn-1");
  ASSERT_TRUE(run(manager_->pause_slot_work("s1", std::nullopt)));
  ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
  new_events();
  run_void(manager_->complete_pause_after_child_cancelled(t1, std::nullopt));
  EXPECT_EQ(new_events(), (Events{"team.runCancelled", "team.childTurnCancelled"}));
  EXPECT_FALSE(run_held());
}

// --- payload -----------------------------------------------------------------------

TEST_F(TeamRunTest, SlotWorkSortedOnceEachUnknownRolesLeftOut) {
  user_wake("s3", kMate);
  message("s1", kLead);
  message("s1", kLead);
  ActiveChildTurn t1 = start("s1", kLead, "turn-1");
  claim("s1", kLead);
  message("s2", kMate);
  ASSERT_TRUE(run(manager_->pause_slot_work("s2", std::nullopt)));
  run_void(manager_->mark_slot_runtime_health("zz", SlotRuntimeHealth::Unhealthy));
  run_void(manager_->mark_slot_runtime_health("s3", SlotRuntimeHealth::Disconnected));
  new_events();
  run_void(manager_->mark_slot_runtime_health("s1", SlotRuntimeHealth::Unhealthy));
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});

  const base::Json slots = last_data()["slot_work"];
  std::vector<std::string> ids;
  for (const auto& s : slots) ids.push_back(s["slot_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(slots[0]["starting_child_count"], 1);
  EXPECT_EQ(slots[0]["active_turn_id"], "turn-1");
  EXPECT_EQ(slots[0]["runtime_health"], "unhealthy");
  EXPECT_EQ(slots[1]["paused"], true);
  EXPECT_EQ(slots[1]["role"], "teammate");
  EXPECT_FALSE(slots[1].contains("active_turn_id"));
  EXPECT_EQ(slots[2]["runtime_health"], "disconnected");

  // A claim clears the slot's mark.
  user_wake("s3", kMate);
  claim("s3", kMate);
  EXPECT_FALSE(work("s3")->runtime_health);
  (void)t1;
}

TEST_F(TeamRunTest, SlowTurnThresholdAndReportPeriod) {
  user_wake("s1", kLead);
  const std::int64_t t0 = now_;
  ActiveChildTurn turn = start("s1", kLead, "turn-1");

  now_ = t0 + 599'999;
  EXPECT_EQ(work("s1")->active_turn_slow, false);
  EXPECT_EQ(work("s1")->active_turn_elapsed_ms, 599'999u);
  new_events();
  run_void(manager_->observe_slow_child_turns(now_));
  EXPECT_EQ(new_events(), Events{});

  now_ = t0 + 600'000;
  EXPECT_EQ(work("s1")->active_turn_slow, true);
  EXPECT_EQ(work("s1")->active_turn_slow_threshold_ms, 600'000u);
  run_void(manager_->observe_slow_child_turns(now_));
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});

  // Reported again only a whole period later; until then the age shown is
  // the one at the report.
  for (std::int64_t later : {std::int64_t{60'000}, std::int64_t{599'999}}) {
    now_ = t0 + 600'000 + later;
    run_void(manager_->observe_slow_child_turns(now_));
    EXPECT_EQ(new_events(), Events{}) << later;
    EXPECT_EQ(work("s1")->active_turn_elapsed_ms, 600'000u);
  }
  now_ = t0 + 1'200'000;
  run_void(manager_->observe_slow_child_turns(now_));
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});
  EXPECT_EQ(work("s1")->active_turn_elapsed_ms, 1'200'000u);

  // A start time in the future shows no negative age.
  complete(turn);
  user_wake("s2", kMate);
  StartingChildReservation r = claim("s2", kMate);
  run(manager_->record_child_started(r.reservation_id, turn_of(r, "turn-2", now_ + 5'000)));
  EXPECT_EQ(work("s2")->active_turn_elapsed_ms, 0u);
}

// --- recovery ----------------------------------------------------------------------

TEST_F(TeamRunTest, RecoveryOpensAttachesOrSkips) {
  const std::vector<RecoveryWakeCandidate> candidates = {
      {.slot_id = "s2", .unread_count = 2, .role = kMate},
      {.slot_id = "s1", .unread_count = 1, .role = kLead}};
  auto opened = run(manager_->recover_mailbox_backlog(candidates));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->slot_ids, (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(new_events(), Events{"team.runAccepted"});
  EXPECT_EQ(last_data()["source"], "recovery_drain");
  EXPECT_EQ(last_data()["target_slot_id"], "s2");
  EXPECT_EQ(last_data()["has_user_intervention"], false);
  EXPECT_EQ(last_data()["pending_wake_count"], 2);

  // A running run: only idle slots get a wake.
  ActiveChildTurn t2 = start("s2", kMate, "turn-2");
  const std::vector<RecoveryWakeCandidate> again = {
      {.slot_id = "s1", .unread_count = 1, .role = kLead},
      {.slot_id = "s2", .unread_count = 1, .role = kMate},
      {.slot_id = "s3", .unread_count = 4, .role = kMate}};
  new_events();
  auto attached = run(manager_->recover_mailbox_backlog(again));
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->team_run_id, opened->team_run_id);
  EXPECT_EQ(attached->slot_ids, std::vector<std::string>{"s3"});
  EXPECT_EQ(new_events(), Events{"team.runUpdated"});
  EXPECT_EQ(work("s1")->pending_wake_count, 1u);

  ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
  new_events();
  EXPECT_FALSE(run(manager_->recover_mailbox_backlog(again)));
  EXPECT_EQ(new_events(), Events{});
  (void)t2;
}

}  // namespace
}  // namespace quroui::team
