// One slot's turn and its settlement over the real roster, run state
// machine and mailbox, with a turn port that answers as the conversation
// service would: the start hook first, then the turn's end.
#include "quroui_team/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "quroui_team/roster_test_fixture.h"

namespace quroui::team {
namespace {

bool session_eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A turn port that reports the claim through the hook and answers with the
// configured status; it remembers every request and whether the hook let
// the turn go on.
class ScriptedTurnPort final : public AgentTurnExecutionPort {
 public:
  base::Task<AgentTurnResult<AgentTurnOutcome>> run_agent_turn(AgentTurnRequest request) override {
    const std::string turn_id = "turn_" + std::to_string(10000000 + ++turns_);
    bool stopped = false;
    if (request.team_run_id && request.on_turn_started && !skip_hook) {
      auto telling = (*request.on_turn_started)({.team_run_id = *request.team_run_id,
                                                 .slot_id = request.slot_id,
                                                 .conversation_id = request.conversation_id,
                                                 .turn_id = turn_id,
                                                 .role = request.role});
      stopped = co_await std::move(telling) == TurnStartAnswer::Stop;
    }
    if (during_turn && !stopped) {
      auto doing = during_turn(turns_);
      co_await std::move(doing);
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      prompted.push_back(!stopped);
    }
    if (refuse) co_return std::unexpected(*refuse);
    co_return AgentTurnOutcome{.conversation_id = request.conversation_id,
                               .turn_id = turn_id,
                               .runtime = {},
                               .status = stopped ? AgentTurnStatus::Completed : status,
                               .stopped_before_start = stopped};
  }

  std::mutex mu;
  std::vector<AgentTurnRequest> requests;
  std::vector<bool> prompted;
  AgentTurnStatus status = AgentTurnStatus::Completed;
  std::optional<AgentTurnExecutionError> refuse;
  // Answers without calling the start hook, as a turn that ended before it
  // held the conversation.
  bool skip_hook = false;
  // Runs while the n-th turn (from 1) is under way, before it answers.
  std::function<base::Task<void>(int)> during_turn;

 private:
  int turns_ = 0;
};

// A cancel port that records every call and refuses when told to.
class RecordingCancelPort final : public AgentTurnCancellationPort {
 public:
  base::Task<AgentTurnResult<void>> cancel_agent_turn(std::string, std::string conversation_id,
                                                      std::string turn_id) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(conversation_id + "/" + turn_id);
    }
    if (refuse) co_return std::unexpected(*refuse);
    co_return AgentTurnResult<void>{};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<AgentTurnExecutionError> refuse;
};

// Projected rows kept in memory.
class SessionTestStore final : public TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return "m" + std::to_string(++ids_); }
  base::Task<TeamResult<std::optional<db::models::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string message_id, std::string type) override {
    std::lock_guard lock(mu);
    for (const auto& row : rows) {
      if (row.conversation_id == conversation_id && row.msg_id == message_id && row.type == type) {
        co_return row;
      }
    }
    co_return std::nullopt;
  }
  base::Task<TeamResult<void>> insert_projected_message(db::models::MessageRow row) override {
    std::lock_guard lock(mu);
    rows.push_back(std::move(row));
    co_return TeamResult<void>{};
  }
  std::mutex mu;
  std::vector<db::models::MessageRow> rows;

 private:
  int ids_ = 0;
};

// The team repository with a step of the test's own run right after one
// mailbox read: what another request does between two reads of a pass.
class AfterPeekRepository final : public db::ITeamRepository {
 public:
  AfterPeekRepository(std::shared_ptr<db::ITeamRepository> inner,
                      std::function<base::Task<void>()> after_first_peek)
      : inner_(std::move(inner)), after_first_peek_(std::move(after_first_peek)) {}

  Result<std::vector<db::models::MailboxMessageRow>> peek_unread(std::string team_id,
                                                                 std::string to) override {
    if (fail_peeks) co_return std::unexpected(db::DbError::Init("disk I/O error"));
    auto peeking = inner_->peek_unread(std::move(team_id), std::move(to));
    auto rows = co_await std::move(peeking);
    if (after_first_peek_) {
      auto step = std::exchange(after_first_peek_, nullptr);
      auto stepping = step();
      co_await std::move(stepping);
    }
    co_return rows;
  }

  // Every mailbox read fails: a drain that cannot read the mail.
  std::atomic<bool> fail_peeks{false};

  Result<void> create_team(db::models::TeamRow t) override { return inner_->create_team(t); }
  Result<std::vector<db::models::TeamRow>> list_teams() override { return inner_->list_teams(); }
  Result<std::vector<db::models::TeamRow>> list_teams_by_user(std::string u) override {
    return inner_->list_teams_by_user(u);
  }
  Result<std::optional<db::models::TeamRow>> get_team(std::string id) override {
    return inner_->get_team(id);
  }
  Result<void> update_team(std::string id, db::UpdateTeamParams p) override {
    return inner_->update_team(id, p);
  }
  Result<void> delete_team(std::string id) override { return inner_->delete_team(id); }
  Result<void> write_message(db::models::MailboxMessageRow m) override {
    return inner_->write_message(m);
  }
  Result<std::vector<db::models::MailboxMessageRow>> read_unread_and_mark(std::string t,
                                                                          std::string to) override {
    return inner_->read_unread_and_mark(t, to);
  }
  Result<void> mark_read_batch(std::vector<std::string> ids) override {
    return inner_->mark_read_batch(ids);
  }
  Result<std::vector<db::models::MailboxMessageRow>> get_history(
      std::string t, std::string to, std::optional<std::int64_t> limit) override {
    return inner_->get_history(t, to, limit);
  }
  Result<void> delete_mailbox_by_team(std::string t) override {
    return inner_->delete_mailbox_by_team(t);
  }
  Result<void> create_task(db::models::TeamTaskRow task) override {
    return inner_->create_task(task);
  }
  Result<std::optional<db::models::TeamTaskRow>> find_task_by_id(std::string t,
                                                                 std::string id) override {
    return inner_->find_task_by_id(t, id);
  }
  Result<void> update_task(std::string id, db::UpdateTaskParams p) override {
    return inner_->update_task(id, p);
  }
  Result<std::vector<db::models::TeamTaskRow>> list_tasks(std::string t) override {
    return inner_->list_tasks(t);
  }
  Result<void> append_to_blocks(std::string id, std::string blocked) override {
    return inner_->append_to_blocks(id, blocked);
  }
  Result<void> remove_from_blocked_by(std::string id, std::string blocker) override {
    return inner_->remove_from_blocked_by(id, blocker);
  }
  Result<void> create_task_linked(db::models::TeamTaskRow task) override {
    return inner_->create_task_linked(task);
  }
  Result<std::vector<std::string>> update_task_and_unblock(std::string id,
                                                           db::UpdateTaskParams p) override {
    return inner_->update_task_and_unblock(id, p);
  }
  Result<void> delete_tasks_by_team(std::string t) override {
    return inner_->delete_tasks_by_team(t);
  }

 private:
  std::shared_ptr<db::ITeamRepository> inner_;
  std::function<base::Task<void>()> after_first_peek_;
};

class TeamSessionTest : public testing::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    roster_ = std::shared_ptr<TeammateManager>(make_manager(trio()).release());
    runs_ = std::make_shared<TeamRunManager>("t1", TeamEventEmitter("t1", bus_));
    loop_thread_ = std::thread([this] { io_.run(); });
    session_ = std::make_shared<TeamSession>(
        TeamSessionParts{.team_id = "t1",
                         .team_name = "T",
                         .user_id = "u1",
                         .roster = roster_,
                         .runs = runs_,
                         .projection = std::make_shared<TeamMessageProjection>(store_, bus_),
                         .turns = port_,
                         .cancels = cancels_,
                         .loops = std::make_shared<EventLoopRegistry>(io_.get_executor()),
                         .catalogue = {}});
  }
  void TearDown() override {
    session_->parts().loops->shutdown();
    session_.reset();
    work_.reset();
    loop_thread_.join();
    base::wait_for_blocking_jobs(std::chrono::seconds(30));
  }

  void commit_user_wake(const std::string& slot_id, TeamRunTargetRole role) {
    auto wake = run(runs_->acquire_user_message_wake(slot_id, role));
    ASSERT_TRUE(wake) << wake.error().to_string();
    ASSERT_TRUE(run(runs_->commit_operation_lease(wake->lease.lease_id, std::nullopt)));
  }
  std::string write_row(const std::string& to, const std::string& from, const std::string& text) {
    auto written =
        run(mailbox_->write("t1", to, from, text, MailboxMessageType::Message, std::nullopt));
    EXPECT_TRUE(written);
    return written ? written->id : std::string();
  }
  // One pass as the loop makes it: input, turn, settlement.
  void one_pass(const std::string& slot_id) {
    auto input = run(session_->compute_wake_input(slot_id));
    ASSERT_TRUE(input && *input);
    auto result = run(session_->execute_turn(slot_id, **input));
    if (result) run_void(session_->finalize_turn(slot_id, *result, **input));
  }
  // Claims the slot's wake and starts its turn; the running turn.
  ActiveChildTurn start_turn(const std::string& slot_id, TeamRunTargetRole role) {
    auto reservation = run(runs_->claim_wake_for_turn(slot_id, role, "c-" + slot_id));
    EXPECT_TRUE(reservation);
    if (!reservation) return {};
    ActiveChildTurn turn{.slow_reported_at_ms = std::nullopt,
                         .team_run_id = reservation->team_run_id,
                         .slot_id = slot_id,
                         .conversation_id = reservation->conversation_id,
                         .turn_id = "turn_" + std::to_string(10000000 + ++started_turns_),
                         .started_at_ms = 1,
                         .role = role};
    EXPECT_FALSE(run(runs_->record_child_started(reservation->reservation_id, turn)));
    return turn;
  }
  // The team.run* and team.childTurn* events sent since the last call.
  std::vector<api_types::WsMessage> new_team_events() {
    std::vector<api_types::WsMessage> out;
    auto all = bus_->events();
    for (std::size_t i = seen_team_events_; i < all.size(); ++i) {
      if (all[i].name.starts_with("team.run") || all[i].name.starts_with("team.child")) {
        out.push_back(all[i]);
      }
    }
    seen_team_events_ = all.size();
    return out;
  }
  static base::Json slot_work_of(const base::Json& payload, const std::string& slot_id) {
    for (const auto& work : payload["slot_work"]) {
      if (work["slot_id"] == slot_id) return work;
    }
    return base::Json();
  }
  std::vector<std::string> team_event_names() const {
    std::vector<std::string> out;
    for (const auto& e : bus_->events()) {
      if (e.name.starts_with("team.run") || e.name.starts_with("team.child")) out.push_back(e.name);
    }
    return out;
  }
  std::size_t unread_for(const std::string& slot_id) {
    auto unread = run(mailbox_->peek_unread("t1", slot_id));
    return unread ? unread->size() : 999;
  }

  base::testing::LogCapture logs_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread loop_thread_;
  std::shared_ptr<ScriptedTurnPort> port_ = std::make_shared<ScriptedTurnPort>();
  std::shared_ptr<SessionTestStore> store_ = std::make_shared<SessionTestStore>();
  std::shared_ptr<RecordingCancelPort> cancels_ = std::make_shared<RecordingCancelPort>();
  std::size_t seen_team_events_ = 0;
  int started_turns_ = 0;
  std::shared_ptr<TeammateManager> roster_;
  std::shared_ptr<TeamRunManager> runs_;
  std::shared_ptr<TeamSession> session_;
};

TEST_F(TeamSessionTest, AUserWakeForTheLeadRunsOneTurnAndCompletesTheRun) {
  commit_user_wake("s1", TeamRunTargetRole::Lead);
  write_row("s1", "user", "plan it");
  one_pass("s1");

  EXPECT_EQ(team_event_names(),
            (std::vector<std::string>{"team.runAccepted", "team.runUpdated", "team.runUpdated",
                                      "team.runStarted", "team.childTurnStarted",
                                      "team.childTurnCompleted", "team.runCompleted"}));
  EXPECT_EQ(unread_for("s1"), 0u);
  ASSERT_EQ(port_->requests.size(), 1u);
  const auto& request = port_->requests[0];
  EXPECT_TRUE(request.content.starts_with("Team: \"T\"\n\n# You are the Team Leader"));
  EXPECT_EQ(request.user_id, "u1");
  EXPECT_EQ(request.unread_count, 1u);
  EXPECT_TRUE(store_->rows.empty());  // the user's own row is not mirrored

  // A second run: the payload alone.
  commit_user_wake("s1", TeamRunTargetRole::Lead);
  write_row("s1", "user", "again");
  one_pass("s1");
  ASSERT_EQ(port_->requests.size(), 2u);
  EXPECT_TRUE(port_->requests[1].content.starts_with("## New Messages\n\n- From `user`"));
}

TEST_F(TeamSessionTest, ATeammatesTurnShowsTheLeadsRowsAndTellsTheLeadItIsIdle) {
  commit_user_wake("s1", TeamRunTargetRole::Lead);
  write_row("s1", "user", "go");
  // The lead is mid-run; its two messages wake the teammate.
  auto wake = run(runs_->acquire_run_scoped_wake("s2", TeamRunTargetRole::Teammate,
                                                 TeamWakeSource::McpSendMessage));
  ASSERT_TRUE(wake && wake->lease);
  ASSERT_TRUE(run(runs_->commit_operation_lease(wake->lease->lease_id, std::nullopt)));
  const std::string first = write_row("s2", "s1", "task one");
  write_row("s2", "s1", "task two");
  // The first row was already shown when it was sent.
  ASSERT_TRUE(run(session_->parts().projection->project(
      {.team_id = "t1",
       .slot_id = "s2",
       .conversation_id = "c-s2",
       .content = "task one",
       .source = ProjectionFromTeammate{.from_slot_id = "s1", .from_name = "Alice"},
       .dedupe_key = teammate_dedupe_key("t1", first, "c-s2"),
       .teammate_source_visible = true})));
  one_pass("s2");

  ASSERT_EQ(store_->rows.size(), 2u);
  EXPECT_NE(store_->rows[1].content.find("[Alice] task two"), std::string::npos);
  auto lead_rows = run(mailbox_->peek_unread("t1", "s1"));
  ASSERT_TRUE(lead_rows);
  bool idle_seen = false;
  for (const auto& m : *lead_rows) {
    if (m.type == MailboxMessageType::IdleNotification && m.from_agent_id == "s2") idle_seen = true;
  }
  EXPECT_TRUE(idle_seen);
}

TEST_F(TeamSessionTest, AFailedPromptFailsTheRunAndLeavesTheSlotInError) {
  port_->status = AgentTurnStatus::Failed;
  commit_user_wake("s2", TeamRunTargetRole::Teammate);
  write_row("s2", "user", "do it");
  one_pass("s2");
  auto names = team_event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "team.childTurnCompleted");
  EXPECT_EQ(names.back(), "team.runFailed");
  auto agent = run(roster_->get_agent("s2"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status, TeammateStatus::Error);
  EXPECT_EQ(unread_for("s1"), 0u);  // no idle notice
}

TEST_F(TeamSessionTest, ARunCancelledBeforeTheTurnStartsPromptsNothing) {
  commit_user_wake("s2", TeamRunTargetRole::Teammate);
  write_row("s2", "user", "do it");
  auto input = run(session_->compute_wake_input("s2"));
  ASSERT_TRUE(input && *input);
  // The claim is taken by the turn; the cancel marks the reservation while
  // the turn waits for the conversation.
  auto cancelling_port = std::make_shared<ScriptedTurnPort>();
  struct CancelFirst final : AgentTurnExecutionPort {
    std::shared_ptr<TeamRunManager> runs;
    std::shared_ptr<ScriptedTurnPort> inner;
    base::Task<AgentTurnResult<AgentTurnOutcome>> run_agent_turn(AgentTurnRequest r) override {
      auto cancelling = runs->begin_cancel(std::nullopt, std::nullopt);
      (void)co_await std::move(cancelling);
      auto running = inner->run_agent_turn(std::move(r));
      co_return co_await std::move(running);
    }
  };
  auto port = std::make_shared<CancelFirst>();
  port->runs = runs_;
  port->inner = cancelling_port;
  auto parts = session_->parts();
  parts.turns = port;
  auto session = std::make_shared<TeamSession>(parts);
  auto result = run(session->execute_turn("s2", **input));
  EXPECT_FALSE(result);
  ASSERT_EQ(cancelling_port->prompted.size(), 1u);
  EXPECT_FALSE(cancelling_port->prompted[0]);
  auto names = team_event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "team.childTurnCancelled"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "team.runCancelled"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "team.runFailed"), names.end());
  EXPECT_FALSE(run(runs_->current_run_id()));
  EXPECT_EQ(unread_for("s2"), 1u);
}

// A start that never reached the agent leaves the slot's system prompt owed
// to its next input, and the run is not left waiting for the turn.
TEST_F(TeamSessionTest, AStartThatNeverPromptedKeepsThePromptOwed) {
  struct Case {
    const char* name;
    std::optional<AgentTurnExecutionError> refuse;
    bool run_still_active;
    TeammateStatus slot_status;
  };
  const Case cases[] = {
      {"deferred: the conversation is busy",
       AgentTurnExecutionError::skipped("conversation c-s2 already running"), true,
       TeammateStatus::Idle},
      {"start refused", AgentTurnExecutionError::failed("Bad request: no agent"), false,
       TeammateStatus::Error},
      {"turn ended before its start was reported", std::nullopt, false, TeammateStatus::Error},
  };
  port_->skip_hook = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_->refuse = c.refuse;
    commit_user_wake("s2", TeamRunTargetRole::Teammate);
    write_row("s2", "user", "do it");
    auto input = run(session_->compute_wake_input("s2"));
    ASSERT_TRUE(input && *input);
    ASSERT_TRUE((*input)->content.starts_with(
        build_teammate_prompt(*run(roster_->get_agent("s2")), "T")));  // the flag was taken
    auto result = run(session_->execute_turn("s2", **input));
    if (result) run_void(session_->finalize_turn("s2", *result, **input));

    auto due = run(roster_->take_system_prompt_due("s2"));
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->needs_system_prompt);
    EXPECT_EQ(run(runs_->current_run_id()).has_value(), c.run_still_active);
    auto agent = run(roster_->get_agent("s2"));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->status, c.slot_status);
    EXPECT_EQ(unread_for("s1"), 0u);  // no idle notice for a turn that never started
    // Settle what is left for the next case.
    if (c.run_still_active) {
      (void)run(runs_->begin_cancel(std::nullopt, std::nullopt));
      (void)run(runs_->try_complete_cancelled());
    }
    ASSERT_FALSE(run(runs_->current_run_id()));
    ASSERT_TRUE(run(mailbox_->mark_all_unread_for_agents_read("t1", {"s2"})));
    run_void(roster_->restore_system_prompt_due("s2"));
  }
}

// A user's row and its wake land while the slot's pass reads the mailbox:
// the pass sees no row, but the wake must not be taken for an empty one, or
// the run would end without the turn and the row be left for nobody.
TEST_F(TeamSessionTest, AWakeCommittedDuringTheMailboxReadWaitsForTheNextPass) {
  auto racing = std::make_shared<AfterPeekRepository>(repo_, [this]() -> base::Task<void> {
    auto writing =
        mailbox_->write("t1", "s2", "user", "late row", MailboxMessageType::Message, std::nullopt);
    (void)co_await std::move(writing);
    auto acquiring = runs_->acquire_user_message_wake("s2", TeamRunTargetRole::Teammate);
    auto wake = co_await std::move(acquiring);
    if (!wake) co_return;
    auto committing = runs_->commit_operation_lease(wake->lease.lease_id, std::nullopt);
    (void)co_await std::move(committing);
  });
  auto racing_mailbox = std::make_shared<Mailbox>(racing);
  auto racing_roster = std::make_shared<TeammateManager>("t1", trio(), racing_mailbox,
                                                         std::make_shared<TaskBoard>(repo_), bus_);
  auto parts = session_->parts();
  parts.roster = racing_roster;
  auto session = std::make_shared<TeamSession>(parts);

  // The first pass, as the loop makes it.
  auto first = run(session->compute_wake_input("s2"));
  ASSERT_TRUE(first && *first);
  ASSERT_FALSE((*first)->has_unread);
  EXPECT_FALSE(run(runs_->record_empty_wake_observed("s2", (*first)->front_wake)));
  ASSERT_TRUE(run(runs_->current_run_id()));

  // The next pass runs the turn.
  auto second = run(session->compute_wake_input("s2"));
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE((*second)->has_unread);
  auto result = run(session->execute_turn("s2", **second));
  ASSERT_TRUE(result);
  run_void(session->finalize_turn("s2", *result, **second));
  ASSERT_EQ(port_->requests.size(), 1u);
  EXPECT_NE(port_->requests[0].content.find("late row"), std::string::npos);
  EXPECT_EQ(unread_for("s2"), 0u);
  const auto names = team_event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "team.childTurnCompleted"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "team.runCompleted"), 0);  // the lead is next
}

// A reserved wake reaches the slot's loop and says so; a slot without a
// loop keeps the wake pending and says that instead.
// Teammates' replies to a lead that is busy: each one commits a wake and
// notifies the lead's loop, but the lead's next turn reads every row that
// came in, so most of those wakes are left with their mail already read.
// The loop drops them pass by pass without waiting for a notification
// that will not come, and the run completes, whether the replies came
// before the lead's first turn, during it or during the turn after.
TEST_F(TeamSessionTest, RepliesToABusyLeadEndTheRunOnceTheLeadHasReadThem) {
  struct Case {
    const char* name;
    int before;        // queued before the lead's first turn starts
    int during_first;  // while its first turn runs
    int during_second;
    std::size_t turns;
  };
  const Case cases[] = {
      {"one reply, one wake", 1, 0, 0, 1},
      {"four replies queued before the first turn", 4, 0, 0, 1},
      {"five replies during the first turn", 0, 5, 0, 2},
      {"before, during the first and during the second turn", 2, 3, 2, 3},
  };
  int replies = 0;
  const auto reply = [&](bool notify) -> base::Task<void> {
    const std::string from = ++replies % 2 == 0 ? "s2" : "s3";
    auto writing = mailbox_->write("t1", "s1", from, "reply " + std::to_string(replies),
                                   MailboxMessageType::Message, std::nullopt);
    auto written = co_await std::move(writing);
    EXPECT_TRUE(written);
    auto acquiring = runs_->acquire_run_scoped_wake("s1", TeamRunTargetRole::Lead,
                                                    TeamWakeSource::McpSendMessage);
    auto wake = co_await std::move(acquiring);
    EXPECT_TRUE(wake && wake->lease);
    if (!written || !wake || !wake->lease) co_return;
    auto committing = runs_->commit_operation_lease(wake->lease->lease_id, written->id);
    EXPECT_TRUE(co_await std::move(committing));
    if (notify) session_->parts().loops->notify("s1");
  };
  ASSERT_TRUE(session_->spawn_event_loop("s1"));
  int first_turn = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t completed_before =
        std::ranges::count(team_event_names(), "team.runCompleted");
    port_->during_turn = [&, first_turn](int turn) -> base::Task<void> {
      const int n = turn == first_turn       ? c.during_first
                    : turn == first_turn + 1 ? c.during_second
                                             : 0;
      for (int i = 0; i < n; ++i) {
        auto replying = reply(true);
        co_await std::move(replying);
      }
    };
    commit_user_wake("s1", TeamRunTargetRole::Lead);
    write_row("s1", "user", "share the work");
    for (int i = 0; i < c.before; ++i) run_void(reply(false));
    session_->parts().loops->notify("s1");

    ASSERT_TRUE(session_eventually([&] {
      return static_cast<std::size_t>(std::ranges::count(team_event_names(), "team.runCompleted")) >
             completed_before;
    })) << "the run stayed open with wakes for mail the lead had read";
    EXPECT_FALSE(run(runs_->current_run_id()));
    EXPECT_EQ(unread_for("s1"), 0u);
    std::lock_guard lock(port_->mu);
    EXPECT_EQ(port_->requests.size(), static_cast<std::size_t>(first_turn - 1) + c.turns);
    first_turn = static_cast<int>(port_->requests.size()) + 1;
  }
}

TEST_F(TeamSessionTest, AReservedWakeIsNotifiedOrSkippedWithItsReason) {
  session_->notify_reserved_wake_for_team_work("s2", TeamRunTargetRole::Teammate,
                                               TeamWakeSource::SpawnWelcome);
  const auto skipped = logs_.with_message(
      "team reserved wake notification skipped because event loop is not registered");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["slot_id"], "s2");
  EXPECT_EQ(skipped[0].fields["target_role"], "teammate");
  EXPECT_EQ(skipped[0].fields["wake_source"], "spawn_welcome");
  EXPECT_TRUE(logs_.with_message("team reserved wake notified").empty());

  ASSERT_TRUE(session_->spawn_event_loop("s2"));
  session_->notify_reserved_wake_for_team_work("s2", TeamRunTargetRole::Teammate,
                                               TeamWakeSource::SpawnWelcome);
  const auto notified = logs_.with_message("team reserved wake notified");
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].fields["team_id"], "t1");
  EXPECT_EQ(notified[0].fields["slot_id"], "s2");
  session_->parts().loops->shutdown();
}

TEST_F(TeamSessionTest, UnownedRowsRunNothingAndTheLoopEndsOnShutdown) {
  ASSERT_TRUE(session_->spawn_event_loop("s2"));
  write_row("s2", "user", "stray");
  session_->parts().loops->notify("s2");
  ASSERT_TRUE(session_eventually([&] {
    return !logs_
                .with_message(
                    "team wake input skipped because unread mailbox is not owned by a TeamRun "
                    "wake")
                .empty();
  }));
  EXPECT_EQ(unread_for("s2"), 1u);
  EXPECT_TRUE(port_->requests.empty());
  session_->parts().loops->shutdown();
  EXPECT_TRUE(session_eventually(
      [&] { return !logs_.with_message("agent event loop shutting down").empty(); }));
}

TEST_F(TeamSessionTest, TheRecoveryScanWakesSlotsWithMailFromOthersOnce) {
  ASSERT_TRUE(session_->spawn_event_loop("s1"));
  ASSERT_TRUE(session_->spawn_event_loop("s2"));
  write_row("s1", "s2", "left over for the lead");
  write_row("s2", "s2", "a note to self");  // not a backlog
  write_row("s3", "s1", "for a slot without a loop");

  auto scanned = run(session_->try_start_recovery_drain("ensure_session_ready"));
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  std::vector<base::Json> accepted;
  for (const auto& e : bus_->events()) {
    if (e.name == "team.runAccepted") accepted.push_back(e.data);
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["source"], "recovery_drain");
  const auto recorded = logs_.with_message("team recovery scan recorded TeamRun wakes");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].fields["slot_count"], 1) << recorded[0].fields.dump();
  const auto missing = logs_.with_message(
      "team recovery scan found slots without event loops; unread work is "
      "retained");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].fields["missing_event_loop_count"], 1);
  EXPECT_EQ(missing[0].fields["unread_count"], 1) << "only the lead's row counts";
  EXPECT_EQ(unread_for("s3"), 1u) << "a slot without a loop keeps its mail";

  // Once per session: a second start of the same session scans nothing.
  ASSERT_TRUE(run(session_->try_start_recovery_drain("ensure_session_ready")));
  EXPECT_EQ(logs_.with_message("team recovery scan recorded TeamRun wakes").size(), 1u);
}

// A slot of the run with only queued wakes: they become the gate's count,
// one "team.runUpdated", no turn to cancel and nobody told.
TEST_F(TeamSessionTest, PausingASlotWithOnlyQueuedWakesHoldsThemBackAndTellsNobody) {
  commit_user_wake("s1", TeamRunTargetRole::Lead);
  const std::string run_id = *run(runs_->current_run_id());
  for (int i = 0; i < 2; ++i) {
    auto wake = run(runs_->acquire_run_scoped_wake("s2", TeamRunTargetRole::Teammate,
                                                   TeamWakeSource::McpSendMessage));
    ASSERT_TRUE(wake && wake->lease);
    ASSERT_TRUE(run(runs_->commit_operation_lease(wake->lease->lease_id, std::nullopt)));
  }
  new_team_events();

  ASSERT_TRUE(run(session_->pause_slot_work(run_id, "s2", std::nullopt)));
  const auto events = new_team_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "team.runUpdated");
  const base::Json work = slot_work_of(events[0].data, "s2");
  EXPECT_EQ(work["paused"], true) << work.dump();
  EXPECT_EQ(work["suppressed_wake_count"], 2) << work.dump();
  EXPECT_EQ(work["pending_wake_count"], 0) << work.dump();
  EXPECT_TRUE(cancels_->calls.empty());
  EXPECT_EQ(unread_for("s1"), 0u);
}

// A cancel port that refuses: the pause and the child-turn cancel both
// answer its text, the turn stays running, nothing is paused, sent or told.
TEST_F(TeamSessionTest, ARefusedCancelChangesNothing) {
  struct Case {
    const char* name;
    bool pause;
  };
  cancels_->refuse = AgentTurnExecutionError::failed("agent is gone");
  for (const Case c : {Case{"pause", true}, Case{"child-turn cancel", false}}) {
    SCOPED_TRACE(c.name);
    commit_user_wake("s2", TeamRunTargetRole::Teammate);
    const ActiveChildTurn turn = start_turn("s2", TeamRunTargetRole::Teammate);
    new_team_events();

    auto done = c.pause ? run(session_->pause_slot_work(turn.team_run_id, "s2", "stop"))
                        : run(session_->cancel_child_turn(turn.team_run_id, "s2", "stop"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), TeamError::Kind::InvalidRequest);
    EXPECT_EQ(done.error().text(), "agent turn failed: agent is gone");
    EXPECT_TRUE(new_team_events().empty());
    auto work = run(runs_->slot_work_for_slot("s2"));
    ASSERT_TRUE(work);
    EXPECT_FALSE(work->second.paused);
    EXPECT_EQ(work->second.active_turn_id, turn.turn_id);
    EXPECT_EQ(unread_for("s1"), 0u);

    // The next case starts from no run.
    ASSERT_TRUE(run(runs_->begin_cancel(std::nullopt, std::nullopt)));
    run_void(runs_->record_child_cancelled(turn));
    ASSERT_FALSE(run(runs_->current_run_id()));
  }
}

// A message whose lease is open when the run starts cancelling: the run
// waits for it, its commit is refused and ends the run, and the next
// message opens a new run.
TEST_F(TeamSessionTest, ALeaseHeldOpenAcrossTheCancelEndsTheRunWhenItSettles) {
  auto wake = run(runs_->acquire_user_message_wake("s2", TeamRunTargetRole::Teammate));
  ASSERT_TRUE(wake);
  const std::string run_id = wake->ack.team_run_id;

  ASSERT_TRUE(run(session_->cancel_run(run_id, std::nullopt, std::nullopt)));
  EXPECT_EQ(run(runs_->current_run_id()), run_id);  // cancelling, held by the lease
  auto refused = run(session_->send_message({.content = "meanwhile", .files = std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "team run " + run_id + " is cancelling");

  EXPECT_FALSE(run(runs_->commit_operation_lease(wake->lease.lease_id, std::nullopt)));
  EXPECT_FALSE(run(runs_->current_run_id()));
  const auto names = team_event_names();
  EXPECT_EQ(names.back(), "team.runCancelled");

  auto next = run(session_->send_message({.content = "again", .files = std::nullopt}));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_NE(next->team_run_id, run_id);
  EXPECT_EQ(next->accepted_slot_id, "s1");
}

// The mailbox drain fails: the running turns are still stopped and the run
// ends cancelled before the drain's error is answered.
TEST_F(TeamSessionTest, AFailedDrainStillCancelsTheRun) {
  auto failing = std::make_shared<AfterPeekRepository>(repo_, nullptr);
  auto parts = session_->parts();
  parts.roster = std::make_shared<TeammateManager>("t1", trio(), std::make_shared<Mailbox>(failing),
                                                   std::make_shared<TaskBoard>(repo_), bus_);
  auto session = std::make_shared<TeamSession>(parts);
  commit_user_wake("s2", TeamRunTargetRole::Teammate);
  const ActiveChildTurn turn = start_turn("s2", TeamRunTargetRole::Teammate);
  failing->fail_peeks = true;

  auto done = run(session->cancel_run(turn.team_run_id, std::nullopt, "stop"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), TeamError::Kind::Database);
  EXPECT_EQ(cancels_->calls, (std::vector<std::string>{"c-s2/" + turn.turn_id}));
  EXPECT_FALSE(run(runs_->current_run_id()));
  const auto names = team_event_names();
  ASSERT_GE(names.size(), 2u);
  // The rule ends the run under the lock, the turn's event follows.
  EXPECT_EQ(names[names.size() - 2], "team.runCancelled");
  EXPECT_EQ(names.back(), "team.childTurnCancelled");
}

// The lead's notice of an interrupted teammate outside any run: written,
// left unread, no wake, the deferred line.
TEST_F(TeamSessionTest, AnInterruptionNoticeWithoutARunIsOnlyMail) {
  ASSERT_TRUE(run(session_->notify_leader_child_interrupted("s2", std::nullopt)));
  EXPECT_EQ(mailbox_rows(),
            "s1|s2|message|Agent s2 was interrupted by the user.|Interrupted by user\n");
  EXPECT_EQ(logs_.with_message("leader recovery message deferred because no active team run exists")
                .size(),
            1u);
  EXPECT_FALSE(run(runs_->current_run_id()));
}

}  // namespace
}  // namespace quroui::team
