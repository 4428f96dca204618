// Test helper of the team component: a TeamRunManager of team "t1" on a
// clock the test sets, announcing into a RecordingBroadcaster, with the
// steps of a slot's life as one-line calls that fail the test when the
// manager refuses them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_team/team_run.h"

namespace quroui::team::testing {

class TeamRunTest : public ::testing::Test {
 protected:
  static constexpr TeamRunTargetRole kLead = TeamRunTargetRole::Lead;
  static constexpr TeamRunTargetRole kMate = TeamRunTargetRole::Teammate;

  template <class T>
  T run(base::Task<T> task) {
    return db::testing::run_task(std::move(task));
  }
  static base::Task<bool> finished(base::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }
  void run_void(base::Task<void> task) { run(finished(std::move(task))); }

  // The names of the events sent since the last call.
  std::vector<std::string> new_events() {
    auto all = bus_->events();
    std::vector<std::string> names;
    for (std::size_t i = seen_; i < all.size(); ++i) names.push_back(all[i].name);
    seen_ = all.size();
    return names;
  }
  // The data of the last event sent.
  base::Json last_data() const { return bus_->events().back().data; }

  // A user message to the slot, committed: opens the run or joins it.
  std::string user_wake(const std::string& slot, TeamRunTargetRole role,
                        std::optional<std::string> trigger = std::nullopt) {
    auto wake = run(manager_->acquire_user_message_wake(slot, role));
    EXPECT_TRUE(wake) << wake.error().to_string();
    if (!wake) return {};
    commit(wake->lease.lease_id, std::move(trigger));
    return wake->ack.team_run_id;
  }
  // A run-scoped wake that must be acquired; the open lease.
  TeamRunOperationLease lease(const std::string& slot, TeamRunTargetRole role,
                              TeamWakeSource source, bool intent = false) {
    auto got = run(manager_->acquire_run_scoped_wake_with_intent(slot, role, source, intent));
    EXPECT_TRUE(got && got->acquired()) << (got ? got->suppressed_reason : got.error().to_string());
    return got && got->lease ? *got->lease : TeamRunOperationLease{};
  }
  void commit(const std::string& lease_id, std::optional<std::string> trigger = std::nullopt) {
    auto done = run(manager_->commit_operation_lease(lease_id, std::move(trigger)));
    EXPECT_TRUE(done) << done.error().to_string();
  }
  // A committed background message to the slot.
  void message(const std::string& slot, TeamRunTargetRole role,
               std::optional<std::string> trigger = std::nullopt) {
    commit(lease(slot, role, TeamWakeSource::McpSendMessage).lease_id, std::move(trigger));
  }
  StartingChildReservation claim(const std::string& slot, TeamRunTargetRole role) {
    auto got = run(manager_->claim_wake_for_turn(slot, role, "c-" + slot));
    EXPECT_TRUE(got) << "nothing to claim for " << slot;
    return got.value_or(StartingChildReservation{});
  }
  static ActiveChildTurn turn_of(const StartingChildReservation& r, std::string turn_id,
                                 std::int64_t started_at_ms) {
    return {.slow_reported_at_ms = std::nullopt,
            .team_run_id = r.team_run_id,
            .slot_id = r.slot_id,
            .conversation_id = r.conversation_id,
            .turn_id = std::move(turn_id),
            .started_at_ms = started_at_ms,
            .role = r.role};
  }
  // Claims the slot's wake and starts its turn; the running turn.
  ActiveChildTurn start(const std::string& slot, TeamRunTargetRole role, std::string turn_id) {
    StartingChildReservation r = claim(slot, role);
    ActiveChildTurn turn = turn_of(r, std::move(turn_id), now_);
    EXPECT_FALSE(run(manager_->record_child_started(r.reservation_id, turn)));
    return turn;
  }
  void complete(const ActiveChildTurn& turn, TeamRunStatus status = TeamRunStatus::Completed) {
    run_void(manager_->record_child_completed(turn.slot_id, turn.turn_id, status));
  }
  std::optional<api_types::TeamSlotWorkPayload> work(const std::string& slot) {
    auto got = run(manager_->slot_work_for_slot(slot));
    if (!got) return std::nullopt;
    return got->second;
  }
  bool run_held() { return run(manager_->current_run_id()).has_value(); }

  std::int64_t now_ = 1'700'000'000'000;
  std::shared_ptr<realtime::RecordingBroadcaster> bus_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::unique_ptr<TeamRunManager> manager_ =
      std::make_unique<TeamRunManager>("t1", TeamEventEmitter("t1", bus_), [this] { return now_; });
  std::size_t seen_ = 0;
};

}  // namespace quroui::team::testing
