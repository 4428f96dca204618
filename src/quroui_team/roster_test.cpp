#include "quroui_team/roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_team/roster_test_fixture.h"

namespace quroui::team {
namespace {

using testing::RosterTest;

TEST(NormalizeName, TrimsThenDropsControlsThenLowerCases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  Bob\t", "bob"},
      // Trimming runs first: the blank behind the bell stays.
      {"\a Bob", " bob"},
      {std::string("B\0o\x7F"
                   "b",
                   5),
       "bob"},
      {"\u0085x\u009F", "x"},  // C1 controls (U+0085 is also white space)
      {"\u3000ALICE\u00A0", "alice"},
      {"\u0130", "i\u0307"},  // full mapping: one code point becomes two
      {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C2"},
      {"   ", ""},
      {"\a\x1B", ""},
      {"a\xFF", "a\uFFFD"},  // an ill-formed byte is no control character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_name(c.in), c.out) << base::Json(c.in).dump();
  }
}

// A stored status is the last session's: every slot starts idle. A later
// slot with the same id replaces the earlier one.
TEST_F(RosterTest, BuiltFromStoredSlotsEverySlotIdle) {
  std::vector<TeamAgent> stored = trio();
  stored[0].status = TeammateStatus::Working;
  stored[1].status = TeammateStatus::Error;
  stored.push_back(slot("s3", "Carla", TeammateRole::Teammate));
  manager_ = make_manager(stored);

  auto agents = run(manager_->list_agents());
  ASSERT_EQ(agents.size(), 3u);
  for (const TeamAgent& a : agents) EXPECT_EQ(a.status, TeammateStatus::Idle) << a.slot_id;
  auto carla = run(manager_->get_agent("s3"));
  ASSERT_TRUE(carla);
  EXPECT_EQ(carla->name, "Carla");
  EXPECT_EQ(run(manager_->find_lead_slot_id()), "s1");

  auto missing = run(manager_->get_agent("S1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Agent not found: S1");
  EXPECT_TRUE(bus_->events().empty());
}

TEST_F(RosterTest, RenameTable) {
  struct Case {
    const char* slot_id;
    std::string new_name;
    const char* error;  // null: renamed
  };
  const Case cases[] = {
      {"s2", "BOB", nullptr},
      {"s2", "  Bob the second", nullptr},  // stored as given, blanks included
      {"s1", "Lead Alice", nullptr},        // the lead is renamed like any slot
      {"s3", " alice ", "Agent name already taken:  alice "},
      {"s3", "ALICE", "Agent name already taken: ALICE"},
      {"s3", "\aBob", "Agent name already taken: \aBob"},
      {"s9", "Zed", "Agent not found: s9"},
      {"s9", "\a", "Invalid request: rename_agent.new_name is empty after normalization"},
      {"s2", " \u3000 ", "Invalid request: rename_agent.new_name is empty after normalization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Json(c.new_name).dump());
    manager_ = make_manager(trio());
    const std::size_t before = bus_->events().size();
    auto renamed = run(manager_->rename_agent(c.slot_id, c.new_name));
    const auto sent = bus_->events();
    if (c.error) {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error().to_string(), c.error);
      EXPECT_EQ(sent.size(), before);
      std::vector<std::string> names;
      for (const TeamAgent& a : run(manager_->list_agents())) names.push_back(a.name);
      std::ranges::sort(names);
      EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Bob", "Carol"}));
      continue;
    }
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    auto agent = run(manager_->get_agent(c.slot_id));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->name, c.new_name);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().name, "team.agentRenamed");
    EXPECT_EQ(sent.back().data["name"], c.new_name);
    EXPECT_EQ(sent.back().data["slot_id"], c.slot_id);
  }
}

// Each change announces exactly one event, with the change already made;
// a refused change announces nothing.
TEST_F(RosterTest, OneEventPerChangeNoneForARefusal) {
  struct Case {
    const char* what;
    std::function<void(TeammateManager&)> call;
    const char* event;  // null: nothing sent
  };
  const Case cases[] = {
      {"add",
       [this](TeammateManager& m) {
         run_void(m.add_agent(slot("s4", "Dan", TeammateRole::Teammate)));
       },
       "team.agentSpawned"},
      {"remove",
       [this](TeammateManager& m) {
         auto removed = run(m.remove_agent("s2"));
         ASSERT_TRUE(removed);
         EXPECT_EQ(*removed, "c-s2");
         EXPECT_FALSE(run(m.get_agent("s2")));
       },
       "team.agentRemoved"},
      {"remove unknown",
       [this](TeammateManager& m) {
         auto removed = run(m.remove_agent("s9"));
         ASSERT_FALSE(removed);
         EXPECT_EQ(removed.error().to_string(), "Agent not found: s9");
         EXPECT_EQ(run(m.list_agents()).size(), 3u);
       },
       nullptr},
      {"status",
       [this](TeammateManager& m) { ASSERT_TRUE(run(m.set_status("s1", TeammateStatus::Idle))); },
       "team.agentStatusChanged"},
      {"status unknown",
       [this](TeammateManager& m) {
         EXPECT_EQ(run(m.set_status("s9", TeammateStatus::Idle)).error().to_string(),
                   "Agent not found: s9");
       },
       nullptr},
      {"mark_idle of the lead",
       [this](TeammateManager& m) {
         EXPECT_EQ(*run(m.mark_idle("s1", std::nullopt)), std::nullopt);
       },
       "team.agentStatusChanged"},
      {"mark_idle unknown",
       [this](TeammateManager& m) { EXPECT_FALSE(run(m.mark_idle("s9", std::nullopt))); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager_ = make_manager(trio());
    const std::size_t before = bus_->events().size();
    c.call(*manager_);
    const auto sent = bus_->events();
    ASSERT_EQ(sent.size(), before + (c.event ? 1 : 0));
    if (c.event) {
      EXPECT_EQ(sent.back().name, c.event);
      EXPECT_EQ(sent.back().data["team_id"], "t1");
    }
  }
  EXPECT_EQ(mailbox_rows(), "");
}

// A bus that reads the roster while it receives each event, from a task of
// its own, and notes whether the read could finish there and then: it can
// only when the event leaves after the lock is released.
class RosterReadingBroadcaster final : public realtime::EventBroadcaster {
 public:
  using Read = std::optional<std::vector<TeamAgent>>;

  void broadcast(api_types::WsMessage message) override {
    names.push_back(message.name);
    auto read = std::make_shared<Read>();
    boost::asio::cancellation_signal give_up;
    boost::asio::co_spawn(
        io_,
        [manager = manager, read]() -> base::Task<void> {
          read->emplace(co_await manager->list_agents());
        },
        boost::asio::bind_cancellation_slot(give_up.slot(), [](std::exception_ptr) {}));
    io_.restart();
    io_.poll();
    if (!read->has_value()) {
      // The lock is held across the event: leave its queue rather than
      // take the lock from the announcing operation later.
      give_up.emit(boost::asio::cancellation_type::terminal);
      io_.restart();
      io_.poll();
    }
    reads.push_back(*read);
  }

  TeammateManager* manager = nullptr;
  std::vector<std::string> names;
  // What each event's read saw by the time the event was handed over.
  std::vector<Read> reads;

 private:
  boost::asio::io_context io_;
};

TEST_F(RosterTest, EventsLeaveAfterTheLockIsReleased) {
  auto bus = std::make_shared<RosterReadingBroadcaster>();
  TeammateManager manager("t1", trio(), mailbox_, board_, bus);
  bus->manager = &manager;

  run_void(manager.add_agent(slot("s4", "Dan", TeammateRole::Teammate)));
  ASSERT_TRUE(run(manager.rename_agent("s4", "Daniel")));
  ASSERT_TRUE(run(manager.set_status("s4", TeammateStatus::Thinking)));
  ASSERT_TRUE(run(manager.remove_agent("s4")));

  EXPECT_EQ(bus->names, (std::vector<std::string>{"team.agentSpawned", "team.agentRenamed",
                                                  "team.agentStatusChanged", "team.agentRemoved"}));
  ASSERT_EQ(bus->reads.size(), 4u);
  for (const auto& read : bus->reads) ASSERT_TRUE(read.has_value());
  // Each read finished inside its event and already saw the change.
  auto s4_of = [](const RosterReadingBroadcaster::Read& read) -> std::optional<TeamAgent> {
    for (const TeamAgent& a : *read) {
      if (a.slot_id == "s4") return a;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(s4_of(bus->reads[0]));
  EXPECT_EQ(s4_of(bus->reads[1])->name, "Daniel");
  EXPECT_EQ(s4_of(bus->reads[2])->status, TeammateStatus::Thinking);
  EXPECT_FALSE(s4_of(bus->reads[3]));
}

// The leader-wake rule, decided when a teammate (Bob) marks itself idle
// with Alice leading and Carol as the other teammate.
TEST_F(RosterTest, MarkIdleWakesTheIdleLeadOnceNoTeammateIsBusy) {
  using S = TeammateStatus;
  struct Case {
    S lead;
    S carol;
    bool wake;
  };
  const Case cases[] = {
      {S::Idle, S::Idle, true},      {S::Idle, S::Completed, true},
      {S::Idle, S::Error, true},     {S::Idle, S::Working, false},
      {S::Idle, S::Thinking, false}, {S::Idle, S::ToolUse, false},
      {S::Working, S::Idle, false},  {S::Completed, S::Idle, false},
      {S::Error, S::Idle, false},    {S::ToolUse, S::Completed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.lead)) + "/" + std::string(to_string(c.carol)));
    manager_ = make_manager(trio());
    put_status("s1", c.lead);
    put_status("s2", S::Working);
    put_status("s3", c.carol);
    auto woken = run(manager_->mark_idle("s2", std::nullopt));
    ASSERT_TRUE(woken) << woken.error().to_string();
    EXPECT_EQ(*woken, c.wake ? std::optional<std::string>("s1") : std::nullopt);
    EXPECT_EQ(run(manager_->get_agent("s2"))->status, S::Idle);
    const auto sent = new_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "team.agentStatusChanged");
    EXPECT_EQ(sent[0].data["slot_id"], "s2");
    EXPECT_EQ(sent[0].data["status"], "idle");
  }
}

// The last busy teammate settling with the lead idle: the lead gets the
// idle notification "idle" (no summary) and is the slot to wake.
TEST_F(RosterTest, LastBusyTeammateNotifiesAndAnswersTheIdleLead) {
  put_status("s2", TeammateStatus::Working);
  put_status("s3", TeammateStatus::Completed);
  auto woken = run(manager_->mark_idle("s2", std::nullopt));
  ASSERT_TRUE(woken) << woken.error().to_string();
  EXPECT_EQ(*woken, "s1");
  EXPECT_EQ(mailbox_rows(), "s1|s2|idle_notification|idle|<null>\n");
  EXPECT_EQ(sql_value("SELECT team_id || '|' || read FROM mailbox"), "t1|0");

  // A summary is the content and the summary.
  ASSERT_TRUE(run(manager_->mark_idle("s3", "tests pass")));
  EXPECT_EQ(mailbox_rows(),
            "s1|s2|idle_notification|idle|<null>\n"
            "s1|s3|idle_notification|tests pass|tests pass\n");
}

// Without a lead, or with the lead alone, nobody is told and nobody woken.
TEST_F(RosterTest, NoLeadOrNoTeammateWakesNobody) {
  manager_ = make_manager(
      {slot("s2", "Bob", TeammateRole::Teammate), slot("s3", "Carol", TeammateRole::Teammate)});
  EXPECT_EQ(run(manager_->find_lead_slot_id()), std::nullopt);
  EXPECT_EQ(*run(manager_->mark_idle("s2", std::nullopt)), std::nullopt);
  EXPECT_EQ(run(manager_->maybe_wake_leader_when_all_idle()), std::nullopt);

  manager_ = make_manager({slot("s1", "Alice", TeammateRole::Lead)});
  EXPECT_EQ(*run(manager_->mark_idle("s1", "done")), std::nullopt);
  EXPECT_EQ(run(manager_->maybe_wake_leader_when_all_idle()), std::nullopt);
  EXPECT_EQ(mailbox_rows(), "");
}

// A failed notification is the mailbox's error; the status change stays.
TEST_F(RosterTest, FailedNotificationKeepsTheIdleStatus) {
  put_status("s2", TeammateStatus::Working);
  exec("DROP TABLE mailbox");
  auto woken = run(manager_->mark_idle("s2", std::nullopt));
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().kind(), TeamError::Kind::Database);
  EXPECT_EQ(run(manager_->get_agent("s2"))->status, TeammateStatus::Idle);
  EXPECT_EQ(new_events().size(), 1u);
}

// A slot added again replaces its entry: the record's status as given, the
// scheduler status idle again, the system prompt due again.
TEST_F(RosterTest, AddAgentReplacesTheEntry) {
  auto first = run(manager_->take_system_prompt_due("s3"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->needs_system_prompt);
  EXPECT_EQ(first->agent.name, "Carol");
  EXPECT_FALSE(run(manager_->take_system_prompt_due("s3"))->needs_system_prompt);
  put_status("s3", TeammateStatus::Working);

  TeamAgent again = slot("s3", "Carol", TeammateRole::Teammate);
  again.status = TeammateStatus::Working;
  run_void(manager_->add_agent(again));
  EXPECT_EQ(*run(manager_->get_agent("s3")), again);
  EXPECT_TRUE(run(manager_->take_system_prompt_due("s3"))->needs_system_prompt);
  // Carol counts as settled now, so Bob settling wakes the lead.
  EXPECT_EQ(*run(manager_->mark_idle("s2", std::nullopt)), "s1");

  const auto sent = bus_->events();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].name, "team.agentSpawned");
  EXPECT_EQ(sent[sent.size() - 2].data["agent"]["status"], "working");
  EXPECT_EQ(run(manager_->take_system_prompt_due("s9")).error().to_string(), "Agent not found: s9");
}

TEST_F(RosterTest, ShutdownRejectionTellsTheLead) {
  struct Case {
    const char* slot_id;
    const char* rows;
  };
  const Case cases[] = {
      {"s2", "s1|s2|message|Teammate 'Bob' declined shutdown: busy|<null>\n"},
      {"s9", "s1|s9|message|Teammate 's9' declined shutdown: busy|<null>\n"},
      {"s1", ""},  // the lead itself: nobody to tell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot_id);
    exec("DELETE FROM mailbox");
    ASSERT_TRUE(run(manager_->notify_shutdown_rejected(c.slot_id, "busy")));
    EXPECT_EQ(mailbox_rows(), c.rows);
  }
  manager_ = make_manager({slot("s2", "Bob", TeammateRole::Teammate)});
  exec("DELETE FROM mailbox");
  ASSERT_TRUE(run(manager_->notify_shutdown_rejected("s2", "busy")));
  EXPECT_EQ(mailbox_rows(), "");
  EXPECT_TRUE(bus_->events().empty());
}

TEST_F(RosterTest, ListTasksIsTheTeamsBoard) {
  ASSERT_TRUE(run(board_->create_task("t1", "A", std::nullopt, std::nullopt, {})));
  ASSERT_TRUE(run(board_->create_task("t2", "B", std::nullopt, std::nullopt, {})));
  auto tasks = run(manager_->list_tasks());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].subject, "A");
}

}  // namespace
}  // namespace quroui::team
