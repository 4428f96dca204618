#include "quroui_team/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_team/provisioning_port_test_fixture.h"
#include "quroui_team/team_db_test_fixture.h"

namespace quroui::team {
namespace {

// Conversations in memory: what was patched, stored as runtime mode and
// deleted; a conversation id in `refuse` fails every write.
class RecordingProvisioningPort final : public testing::NoopProvisioningPort {
 public:
  base::Task<TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                    base::Json patch) override {
    if (refuse.contains(conversation_id)) {
      co_return std::unexpected(TeamError::InvalidRequest("read-only"));
    }
    for (const auto& [k, v] : patch.items()) extras[conversation_id][k] = v;
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<void>> save_acp_runtime_mode(std::string conversation_id,
                                                     std::string mode) override {
    runtime_modes[conversation_id] = mode;
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<void>> delete_team_conversation(std::string,
                                                        std::string conversation_id) override {
    deleted.push_back(conversation_id);
    co_return TeamResult<void>{};
  }

  std::set<std::string> refuse;
  std::map<std::string, base::Json> extras;
  std::map<std::string, std::string> runtime_modes;
  std::vector<std::string> deleted;
};

// Agents that take `stop_time` to stop, or until finish_stops(); the
// running ones are those in `running`, and a mode outside `modes` is
// refused.
class FakeAgentProcesses final : public TeamAgentProcessPort {
 public:
  std::size_t pending_confirmation_count(const std::string&) const override { return 0; }
  base::Task<void> stop_agent(std::string conversation_id, common::AgentKillReason) override {
    ++stops_begun;
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, stop_time);
    stopping.push_back(timer);
    boost::system::error_code ignored;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    stopped.push_back(conversation_id);
  }
  // Ends every stop still running now.
  void finish_stops() {
    for (const auto& timer : stopping) timer->cancel();
    stopping.clear();
  }
  base::Task<TeamResult<void>> restart_agent(std::string, std::string conversation_id) override {
    restarted.push_back(conversation_id);
    if (conversation_id == failing_warmup) {
      co_return std::unexpected(TeamError::InvalidRequest("agent would not start"));
    }
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<bool>> set_agent_mode(std::string conversation_id,
                                              std::string mode) override {
    if (!running.contains(conversation_id)) co_return false;
    if (!modes.contains(mode)) co_return std::unexpected(TeamError::InvalidRequest("no " + mode));
    switched[conversation_id] = mode;
    co_return true;
  }
  base::Task<std::optional<std::string>> slot_blocker(std::string conversation_id) override {
    auto it = blockers.find(conversation_id);
    if (it == blockers.end()) co_return std::nullopt;
    co_return it->second;
  }

  std::chrono::milliseconds stop_time{0};
  std::vector<std::shared_ptr<boost::asio::steady_timer>> stopping;
  std::vector<std::string> restarted;
  std::string failing_warmup;
  int stops_begun = 0;
  std::vector<std::string> stopped;
  std::set<std::string> running;
  std::set<std::string> modes{"default", "yolo"};
  std::map<std::string, std::string> switched;
  // What the agent of a conversation reported that keeps it from working.
  std::map<std::string, std::string> blockers;
};

class TeamServiceTest : public testing::TeamDbTest {
 protected:
  void SetUp() override {
    TeamDbTest::SetUp();
    service_ = TeamSessionService::create(deps());
  }

  // The service's collaborators: this fixture's fakes.
  TeamServiceDeps deps() {
    return TeamServiceDeps{.teams = repo_,
                           .catalogue = nullptr,
                           .provisioning = port_,
                           .projection_store = nullptr,
                           .lookup = nullptr,
                           .broadcaster = bus_,
                           .processes = processes_,
                           .turns = nullptr,
                           .cancels = nullptr,
                           .binary_path = "/bin/bridge",
                           .executor = {},
                           .tools = nullptr,
                           .agent_stop_limit = kStopLimit};
  }

  static TeamAgent slot(std::string id, std::string conversation, TeammateRole role) {
    return TeamAgent{.slot_id = std::move(id),
                     .name = "Agent " + conversation,
                     .role = role,
                     .conversation_id = std::move(conversation),
                     .backend = "gemini",
                     .model = "m",
                     .custom_agent_id = std::nullopt,
                     .status = std::nullopt,
                     .conversation_type = std::nullopt,
                     .cli_path = std::nullopt};
  }

  void store_team(const std::string& id, const std::string& agents_json) {
    auto stored = run(repo_->create_team({.id = id,
                                          .user_id = "u1",
                                          .name = "T " + id,
                                          .workspace = "",
                                          .workspace_mode = "shared",
                                          .agents = agents_json,
                                          .lead_agent_id = std::nullopt,
                                          .session_mode = std::nullopt,
                                          .agents_version = "1.0.1",
                                          .created_at = 1,
                                          .updated_at = 1}));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }

  void store_pair(const std::string& id) {
    store_team(id, write_agents_json({slot("lead", "c-lead", TeammateRole::Lead),
                                      slot("mate", "c-mate", TeammateRole::Teammate)}));
  }

  static constexpr std::chrono::milliseconds kStopLimit{150};
  std::shared_ptr<RecordingProvisioningPort> port_ = std::make_shared<RecordingProvisioningPort>();
  std::shared_ptr<FakeAgentProcesses> processes_ = std::make_shared<FakeAgentProcesses>();
  std::shared_ptr<realtime::RecordingBroadcaster> bus_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<TeamSessionService> service_;
};

struct TimedRemoval {
  TeamResult<void> removed;
  std::chrono::steady_clock::duration took;
  std::size_t stopped_when_answered;  // stops that had ended when the removal answered
};

// Records when the removal answered and how many stops had ended by then;
// the stops still running are then let go.
base::Task<TimedRemoval> timed_removal(std::shared_ptr<TeamSessionService> service,
                                       std::shared_ptr<FakeAgentProcesses> processes,
                                       std::string team_id) {
  const auto begun = std::chrono::steady_clock::now();
  auto removing = service->remove_team("u1", std::move(team_id));
  auto removed = co_await std::move(removing);
  TimedRemoval out{std::move(removed), std::chrono::steady_clock::now() - begun,
                   processes->stopped.size()};
  processes->finish_stops();
  co_return out;
}

TEST_F(TeamServiceTest, RemovalStopsEveryAgentTogetherWithinTheLimitThenDeletesEverything) {
  store_pair("t1");
  // The stops last until the removal has answered.
  processes_->stop_time = std::chrono::minutes(10);
  auto [removed, took, stopped_when_answered] = run(timed_removal(service_, processes_, "t1"));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(processes_->stops_begun, 2) << "both stops were begun";
  EXPECT_GE(took, kStopLimit);
  EXPECT_EQ(stopped_when_answered, 0u) << "the hanging stops were not waited for";
  EXPECT_EQ(port_->deleted, (std::vector<std::string>{"c-lead", "c-mate"}));
  EXPECT_EQ(sql_value("SELECT COUNT(*) FROM teams;"), "0");
}

TEST_F(TeamServiceTest, RemovalOfQuickAgentsDoesNotWaitForTheLimit) {
  store_pair("t1");
  constexpr std::chrono::seconds kLongLimit{60};
  TeamServiceDeps patient = deps();
  patient.agent_stop_limit = kLongLimit;
  auto [removed, took, stopped_when_answered] =
      run(timed_removal(TeamSessionService::create(std::move(patient)), processes_, "t1"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(stopped_when_answered, 2u);
  EXPECT_LT(took, kLongLimit);
}

TEST_F(TeamServiceTest, ListLeavesOutATeamWhoseAgentsDoNotRead) {
  store_pair("good");
  store_team("bad", "{not a list");
  auto listed = run(service_->list_teams("u1"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "good");
  EXPECT_EQ((*listed)[0].agents.size(), 2u);
  auto bad = run(service_->get_team("u1", "bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_api_error().status(), 500);
}

TEST_F(TeamServiceTest, SessionModeSeedsEverySlotWhicheverStepFails) {
  store_team("t1", write_agents_json({slot("lead", "c-lead", TeammateRole::Lead),
                                      slot("mate", "c-mate", TeammateRole::Teammate),
                                      slot("ro", "c-ro", TeammateRole::Teammate)}));
  processes_->running = {"c-lead"};
  port_->refuse = {"c-ro"};  // one conversation cannot be written
  auto set = run(service_->set_session_mode("u1", "t1", "yolo"));
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  EXPECT_EQ(processes_->switched, (std::map<std::string, std::string>{{"c-lead", "yolo"}}));
  EXPECT_EQ(port_->extras["c-lead"]["session_mode"], "yolo");
  EXPECT_EQ(port_->extras["c-mate"]["session_mode"], "yolo") << "not running: seeded only";
  EXPECT_EQ(port_->runtime_modes,
            (std::map<std::string, std::string>{{"c-lead", "yolo"}, {"c-mate", "yolo"}}))
      << "a seed whose first write fails stores no runtime mode";

  processes_->modes = {"default"};
  auto refused = run(service_->set_session_mode("u1", "t1", "auto_edit"));
  ASSERT_TRUE(refused.has_value()) << "a refusing agent only warns";
  EXPECT_EQ(port_->extras["c-mate"]["session_mode"], "auto_edit");
  EXPECT_EQ(processes_->switched["c-lead"], "yolo") << "the refused switch changed nothing";

  auto foreign = run(service_->set_session_mode("u2", "t1", "yolo"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().to_api_error().status(), 403);
}

TEST_F(TeamServiceTest, ATeammateThatCannotStartIsLeftOutAndSaysWhy) {
  store_team("t1", write_agents_json({slot("lead", "c-lead", TeammateRole::Lead),
                                      slot("mate", "c-mate", TeammateRole::Teammate),
                                      slot("last", "c-last", TeammateRole::Teammate)}));
  processes_->failing_warmup = "c-mate";
  boost::asio::io_context loops;
  auto keep = boost::asio::make_work_guard(loops);
  std::thread loop_thread([&loops] { loops.run(); });
  TeamServiceDeps with_loops = deps();
  with_loops.executor = loops.get_executor();
  auto service = TeamSessionService::create(std::move(with_loops));
  // Everything of the session lives on the loop thread, as in the server.
  const auto on_loop = [&loops](auto task) {
    return boost::asio::co_spawn(loops, std::move(task), boost::asio::use_future).get();
  };
  auto started = on_loop(service->ensure_session_inner("t1", false));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ(processes_->restarted, (std::vector<std::string>{"c-lead", "c-mate", "c-last"}))
      << "the slots after the failing one still start";
  auto session = service->live_session("t1");
  ASSERT_NE(session, nullptr);
  const std::string cause =
      "Invalid request: failed to warm up rebuilt agent mate: Invalid request: agent would not "
      "start";
  std::string shown;
  for (const auto& e : bus_->events()) {
    if (e.name == "team.mcpStatus" && e.data.value("phase", "") == "session_error") {
      EXPECT_EQ(e.data.value("slot_id", ""), "mate");
      shown = e.data.value("error", "");
    }
  }
  EXPECT_EQ(shown, "failed to attach rebuilt agent mate: " + cause);
  EXPECT_EQ(on_loop(session->parts().runs->detached_reason("mate")),
            std::optional<std::string>(cause));
  EXPECT_FALSE(on_loop(session->parts().runs->is_slot_detached("last")));
  auto mate = on_loop(session->parts().roster->get_agent("mate"));
  ASSERT_TRUE(mate.has_value());
  EXPECT_EQ(mate->status, std::optional<TeammateStatus>(TeammateStatus::Error));

  // A message to the slot says why it cannot be answered.
  auto refused =
      on_loop(service->send_message_to_agent("u1", "t1", "mate", {"hello", std::nullopt}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "agent mate could not start in this session: " + cause);

  boost::asio::post(loops,
                    boost::asio::use_future([&service] { service->stop_session_unchecked("t1"); }))
      .get();
  session.reset();
  keep.reset();
  loops.stop();
  loop_thread.join();
}

TEST_F(TeamServiceTest, ALeadThatFailsToRestartStopsTheStartThere) {
  store_team("t1", write_agents_json({slot("lead", "c-lead", TeammateRole::Lead),
                                      slot("mate", "c-mate", TeammateRole::Teammate)}));
  processes_->failing_warmup = "c-lead";
  auto started = run(service_->ensure_session_inner("t1", false));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(),
            "failed to attach rebuilt agent lead: Invalid request: failed to warm up rebuilt "
            "agent lead: Invalid request: agent would not start");
  EXPECT_EQ(processes_->restarted, (std::vector<std::string>{"c-lead"}))
      << "the slots after the failing one are not touched";
  EXPECT_EQ(service_->live_session("t1"), nullptr) << "nothing is registered";
  EXPECT_TRUE(port_->extras["c-mate"].is_null()) << "its configuration was not rewritten";
}

TEST_F(TeamServiceTest, AnAttachedSlotWhoseAgentCannotWorkShowsAsDegraded) {
  base::testing::LogCapture logs;
  store_pair("t1");
  processes_->blockers["c-mate"] = "Team slot cannot work unattended: untrusted folder";
  const api_types::TeamMcpStdioConfig config{"t1", 4100, "token", "mate", "/bin/bridge"};
  for (const auto& [slot_id, conversation] :
       std::vector<std::pair<std::string, std::string>>{{"lead", "c-lead"}, {"mate", "c-mate"}}) {
    auto attached = run(service_->attach_spawned_agent_runtime(
        "u1", slot(slot_id, conversation, TeammateRole::Teammate), config));
    ASSERT_TRUE(attached.has_value()) << attached.error().text();
  }
  std::vector<base::Json> degraded;
  for (const auto& e : bus_->events()) {
    if (e.name == "team.mcpStatus" && e.data.value("phase", "") == "degraded") {
      degraded.push_back(e.data);
    }
  }
  // Only the slot whose agent said so, with its words.
  EXPECT_EQ(
      degraded,
      (std::vector<base::Json>{{{"team_id", "t1"},
                                {"slot_id", "mate"},
                                {"phase", "degraded"},
                                {"error", "Team slot cannot work unattended: untrusted folder"}}}));
  const auto warned = logs.with_message("team slot agent cannot work unattended");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["conversation_id"], "c-mate");
}

TEST_F(TeamServiceTest, WithoutALiveSessionLoopsAndWakesAreLeftAlone) {
  base::testing::LogCapture logs;
  store_pair("t1");
  service_->register_event_loop("t1", "mate");
  EXPECT_TRUE(logs.with_message("agent event loop registered").empty());
  EXPECT_EQ(service_->get_session_scheduler("t1"), nullptr);
  service_->notify_reserved_wake_for_team_work("t1", "mate", TeamRunTargetRole::Teammate,
                                               TeamWakeSource::SpawnWelcome);
  const auto skipped = logs.with_message("reserved wake notify skipped because session is missing");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["wake_source"], "spawn_welcome");
  // Stopping a team without a session twice does nothing either time.
  service_->stop_session_unchecked("t1");
  service_->stop_session_unchecked("t1");
  EXPECT_FALSE(service_->get_session_user_id("t1"));
}

// The session's slow-turn monitor runs on the service's executor and ends
// with the session: a stopped session's monitor reads its clock no more.
TEST_F(TeamServiceTest, StoppingASessionEndsItsSlowTurnMonitor) {
  store_pair("t1");
  boost::asio::io_context loops;
  auto keep = boost::asio::make_work_guard(loops);
  std::thread loop_thread([&loops] { loops.run(); });
  std::atomic<int> clock_reads{0};
  TeamServiceDeps with_monitor = deps();
  with_monitor.executor = loops.get_executor();
  with_monitor.slow_monitor_period = std::chrono::milliseconds(5);
  with_monitor.slow_monitor_clock = [&clock_reads] {
    ++clock_reads;
    return std::int64_t{1'000};
  };
  auto service = TeamSessionService::create(std::move(with_monitor));
  // Everything of the session lives on the loop thread, as in the server.
  auto started = boost::asio::co_spawn(loops, service->ensure_session_inner("t1", false),
                                       boost::asio::use_future)
                     .get();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const auto wait_for_reads = [&clock_reads](int at_least) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock_reads.load() < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return clock_reads.load() >= at_least;
  };
  EXPECT_TRUE(wait_for_reads(3)) << "the monitor passes once a period";

  boost::asio::post(loops,
                    boost::asio::use_future([&service] { service->stop_session_unchecked("t1"); }))
      .get();
  // A pass already queued may still finish; after that, none.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const int after_stop = clock_reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(clock_reads.load(), after_stop) << "no pass after the session stopped";
  EXPECT_EQ(service->live_session("t1"), nullptr);

  keep.reset();
  loops.stop();
  loop_thread.join();
}

}  // namespace
}  // namespace quroui::team
