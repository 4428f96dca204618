// Test helper of the team component: a TeammateManager over a migrated
// database file of its own, with its mailbox and task board, announcing into
// a RecordingBroadcaster.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_team/mailbox.h"
#include "quroui_team/roster.h"
#include "quroui_team/task_board.h"
#include "quroui_team/team_db_test_fixture.h"

namespace quroui::team::testing {

class RosterTest : public TeamDbTest {
 protected:
  static base::Task<bool> finished(base::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }

  void SetUp() override {
    TeamDbTest::SetUp();
    mailbox_ = std::make_shared<Mailbox>(repo_);
    board_ = std::make_shared<TaskBoard>(repo_);
    manager_ = make_manager(trio());
  }

  static TeamAgent slot(std::string id, std::string name, TeammateRole role) {
    return TeamAgent{.slot_id = id,
                     .name = std::move(name),
                     .role = role,
                     .conversation_id = "c-" + id,
                     .backend = "claude",
                     .model = "m"};
  }
  // Alice leads (s1); Bob (s2) and Carol (s3) are teammates.
  static std::vector<TeamAgent> trio() {
    return {slot("s1", "Alice", TeammateRole::Lead), slot("s2", "Bob", TeammateRole::Teammate),
            slot("s3", "Carol", TeammateRole::Teammate)};
  }
  std::unique_ptr<TeammateManager> make_manager(std::vector<TeamAgent> agents) {
    return std::make_unique<TeammateManager>("t1", std::move(agents), mailbox_, board_, bus_);
  }

  // Runs a task that answers nothing.
  void run_void(base::Task<void> task) { run(finished(std::move(task))); }

  // Sets a slot's status and forgets the event it sent, for the fixtures of
  // a test.
  void put_status(const std::string& slot_id, TeammateStatus status) {
    ASSERT_TRUE(run(manager_->set_status(slot_id, status)));
    seen_ = bus_->events().size();
  }
  // The events sent since the last put_status (or since the start).
  std::vector<api_types::WsMessage> new_events() const {
    auto all = bus_->events();
    return {all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()};
  }

  // Every stored mailbox row as "to|from|type|content|summary", one a line,
  // sorted.
  std::string mailbox_rows() {
    return sqlite3(
        "SELECT to_agent_id, from_agent_id, type, content, ifnull(summary, '<null>') FROM "
        "mailbox ORDER BY to_agent_id, from_agent_id, type, content");
  }

  std::shared_ptr<realtime::RecordingBroadcaster> bus_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<TaskBoard> board_;
  std::unique_ptr<TeammateManager> manager_;
  std::size_t seen_ = 0;
};

}  // namespace quroui::team::testing
