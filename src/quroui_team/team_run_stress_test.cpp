// Many producers and slot loops on several threads against one run
// manager: whatever the interleaving, every run that opens completes, and
// nothing is left held.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_team/team_run.h"

namespace quroui::team {
namespace {

constexpr int kStressProducers = 8;
constexpr int kStressSlots = 4;
constexpr int kWakesPerProducer = 150;

struct StressBoard {
  TeamRunManager* manager = nullptr;
  std::atomic<int> producers_left{kStressProducers};
  std::atomic<int> committed{0};
  std::atomic<int> turns{0};
  std::atomic<int> faults{0};
};

std::string stress_slot(int i) { return "s" + std::to_string(i); }
TeamRunTargetRole stress_role(int i) {
  return i == 0 ? TeamRunTargetRole::Lead : TeamRunTargetRole::Teammate;
}

base::Task<void> stress_yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Writes to slots in turn: a user message now and then, otherwise an
// agent's message, which needs an active run (a user message opens one).
base::Task<void> stress_producer(StressBoard* board, int index) {
  for (int k = 0; k < kWakesPerProducer; ++k) {
    const int slot = (index + k) % kStressSlots;
    std::optional<std::string> lease_id;
    bool as_user = k % 4 == 0;
    if (!as_user) {
      auto got = co_await board->manager->acquire_run_scoped_wake(
          stress_slot(slot), stress_role(slot), TeamWakeSource::McpSendMessage);
      if (got && got->lease) {
        lease_id = got->lease->lease_id;
      } else if (!got) {
        as_user = true;  // no active run: the user opens one
      } else {
        ++board->faults;  // nothing here pauses a slot
      }
    }
    if (as_user) {
      auto got =
          co_await board->manager->acquire_user_message_wake(stress_slot(slot), stress_role(slot));
      if (got) {
        lease_id = got->lease.lease_id;
      } else if (got.error().kind() != TeamError::Kind::SlotBusy) {
        ++board->faults;
      }
    }
    if (lease_id) {
      co_await stress_yield();  // the mailbox write
      auto done = co_await board->manager->commit_operation_lease(*lease_id, std::nullopt);
      if (done) {
        ++board->committed;
      } else {
        ++board->faults;
      }
    }
    co_await stress_yield();
  }
  --board->producers_left;
}

// One slot's loop: claims its wakes and runs a turn for each; every other
// turn a retry first. Ends once the producers are done and no run is held.
base::Task<void> stress_slot_loop(StressBoard* board, int slot) {
  const std::string id = stress_slot(slot);
  int claims = 0;
  for (;;) {
    auto work = co_await board->manager->slot_work_for_slot(id);
    if (work && work->second.pending_wake_count > 0) {
      auto r = co_await board->manager->claim_wake_for_turn(id, stress_role(slot), "c-" + id);
      if (!r) {
        ++board->faults;
        continue;
      }
      if (++claims % 2 == 0) {
        co_await board->manager->retry_child_start_later(r->reservation_id, "already running");
        continue;
      }
      ActiveChildTurn turn{.slow_reported_at_ms = std::nullopt,
                           .team_run_id = r->team_run_id,
                           .slot_id = id,
                           .conversation_id = r->conversation_id,
                           .turn_id = "turn-" + std::to_string(claims),
                           .started_at_ms = 0,
                           .role = r->role};
      if (co_await board->manager->record_child_started(r->reservation_id, turn)) ++board->faults;
      co_await stress_yield();
      co_await board->manager->record_child_completed(id, turn.turn_id, TeamRunStatus::Completed);
      ++board->turns;
      continue;
    }
    if (board->producers_left.load() == 0 && !(co_await board->manager->current_run_id())) break;
    co_await stress_yield();
  }
}

TEST(TeamRunStress, ProducersAndSlotLoopsLeaveEveryRunCompleted) {
  auto bus = std::make_shared<realtime::RecordingBroadcaster>();
  TeamRunManager manager("t1", TeamEventEmitter("t1", bus));
  StressBoard board;
  board.manager = &manager;
  std::vector<base::Task<void>> tasks;
  for (int i = 0; i < kStressProducers; ++i) tasks.push_back(stress_producer(&board, i));
  for (int s = 0; s < kStressSlots; ++s) tasks.push_back(stress_slot_loop(&board, s));
  db::testing::run_parallel(std::move(tasks), 4);

  EXPECT_EQ(board.faults.load(), 0);
  EXPECT_GT(board.committed.load(), kStressProducers * kWakesPerProducer / 2);
  EXPECT_EQ(board.turns.load(), board.committed.load());  // one turn per committed wake

  std::multiset<std::string> accepted, completed;
  for (const auto& e : bus->events()) {
    const std::string run_id = e.data.value("team_run_id", "");
    if (e.name == "team.runAccepted") accepted.insert(run_id);
    if (e.name == "team.runCompleted") completed.insert(run_id);
    EXPECT_NE(e.name, "team.runFailed");
    EXPECT_NE(e.name, "team.runCancelled");
  }
  EXPECT_FALSE(accepted.empty());
  EXPECT_EQ(accepted, completed);
  EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()).size(), accepted.size());

  // Nothing held: no run, and the lock is free at once.
  EXPECT_FALSE(db::testing::run_task(manager.current_run_id()));
  EXPECT_FALSE(db::testing::run_task(manager.maybe_complete()));
}

}  // namespace
}  // namespace quroui::team
