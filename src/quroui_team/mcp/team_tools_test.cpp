#include "quroui_team/mcp/team_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/blocking.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_team/mcp/http_endpoint.h"
#include "quroui_team/provisioning_port_test_fixture.h"
#include "quroui_team/service.h"
#include "quroui_team/team_db_test_fixture.h"
#include "support/frame_client.h"

namespace quroui::team::mcp {
namespace {

class QuietAgentProcesses final : public TeamAgentProcessPort {
 public:
  std::size_t pending_confirmation_count(const std::string&) const override { return 0; }
  base::Task<void> stop_agent(std::string conversation_id, common::AgentKillReason) override {
    stopped.push_back(conversation_id);
    co_return;
  }
  base::Task<TeamResult<void>> restart_agent(std::string, std::string conversation_id) override {
    restarted.push_back(conversation_id);
    if (refuse_restart) co_return std::unexpected(TeamError::InvalidRequest("agent exited"));
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<bool>> set_agent_mode(std::string, std::string) override { co_return true; }
  std::vector<std::string> stopped;
  std::vector<std::string> restarted;
  // Every agent exits before its handshake.
  bool refuse_restart = false;
};

// Makes one conversation per call and keeps what it made and deleted.
class SpawnConversations final : public testing::NoopProvisioningPort {
 public:
  base::Task<TeamResult<std::pair<std::string, std::string>>> create_team_conversation(
      TeamConversationCreateRequest) override {
    created.push_back("c-new" + std::to_string(created.size()));
    co_return std::pair<std::string, std::string>{created.back(), workspace};
  }
  base::Task<TeamResult<void>> delete_team_conversation(std::string,
                                                        std::string conversation_id) override {
    deleted.push_back(conversation_id);
    co_return TeamResult<void>{};
  }
  std::string workspace;
  std::vector<std::string> created;
  std::vector<std::string> deleted;
};

// Runs a call on the caller's context, so a test can watch what it
// leaves running afterwards.
base::Task<void> call_into(std::shared_ptr<TeamToolDispatcher> tools, TeamToolCall call,
                           std::expected<std::string, std::string>* out) {
  auto calling = tools->call_tool(std::move(call));
  *out = co_await std::move(calling);
}

// Keeps the projected rows, so a test sees what each conversation shows.
class ShownRows final : public TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return "shown" + std::to_string(rows.size()); }
  base::Task<TeamResult<std::optional<db::models::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string message_id, std::string) override {
    for (const auto& row : rows) {
      if (row.conversation_id == conversation_id && row.msg_id == message_id) co_return row;
    }
    co_return std::nullopt;
  }
  base::Task<TeamResult<void>> insert_projected_message(db::models::MessageRow row) override {
    rows.push_back(std::move(row));
    co_return TeamResult<void>{};
  }
  std::vector<db::models::MessageRow> rows;
};

// Every turn reports its claim and completes at once; the prompts are kept.
class PromptRecorder final : public AgentTurnExecutionPort {
 public:
  base::Task<AgentTurnResult<AgentTurnOutcome>> run_agent_turn(AgentTurnRequest request) override {
    const std::string turn_id = "turn_" + std::to_string(10000000 + prompts.size());
    if (request.team_run_id && request.on_turn_started) {
      auto telling = (*request.on_turn_started)({.team_run_id = *request.team_run_id,
                                                 .slot_id = request.slot_id,
                                                 .conversation_id = request.conversation_id,
                                                 .turn_id = turn_id,
                                                 .role = request.role});
      (void)co_await std::move(telling);
    }
    prompts.emplace_back(request.slot_id, request.content);
    co_return AgentTurnOutcome{.conversation_id = request.conversation_id,
                               .turn_id = turn_id,
                               .runtime = {},
                               .status = AgentTurnStatus::Completed,
                               .stopped_before_start = false};
  }
  std::vector<std::pair<std::string, std::string>> prompts;
};

class TeamToolsTest : public testing::TeamDbTest {
 protected:
  void SetUp() override {
    TeamDbTest::SetUp();
    service_ = TeamSessionService::create(TeamServiceDeps{.teams = repo_,
                                                          .catalogue = make_catalogue(),
                                                          .provisioning = conversations_,
                                                          .projection_store = shown_,
                                                          .lookup = nullptr,
                                                          .broadcaster = bus_,
                                                          .processes = processes_,
                                                          .turns = turns_,
                                                          .cancels = nullptr,
                                                          .binary_path = "/bin/bridge",
                                                          .executor = io_.get_executor(),
                                                          .tools = tools_});
    tools_->bind_service(service_);
    const std::vector<TeamAgent> agents{member("lead", "Lead", TeammateRole::Lead),
                                        member("mate", "Ada", TeammateRole::Teammate),
                                        member("other", "Bob", TeammateRole::Teammate)};
    conversations_->workspace = dir_.path().string();
    auto stored = run(repo_->create_team({.id = "t1",
                                          .user_id = "u1",
                                          .name = "T",
                                          .workspace = dir_.path().string(),
                                          .workspace_mode = "shared",
                                          .agents = write_agents_json(agents),
                                          .lead_agent_id = std::nullopt,
                                          .session_mode = std::nullopt,
                                          .agents_version = "1.0.1",
                                          .created_at = 1,
                                          .updated_at = 1}));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    auto started = run(service_->ensure_session_inner("t1", false));
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
  }
  // None here: the team service then has no agent catalogue.
  virtual std::shared_ptr<db::IAgentMetadataRepository> make_catalogue() { return nullptr; }

  void TearDown() override {
    service_->stop_session_unchecked("t1");
    // Loops stopped mid-pass unwind while the context still runs: until
    // nothing is ready and no database job of theirs is still out.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (io_.poll() > 0) continue;
      if (base::blocking_jobs_in_flight() == 0) break;
      io_.run_one_for(std::chrono::milliseconds(10));
    }
  }

  static TeamAgent member(std::string id, std::string name, TeammateRole role) {
    return TeamAgent{.slot_id = id,
                     .name = std::move(name),
                     .role = role,
                     .conversation_id = "c-" + id,
                     .backend = "gemini",
                     .model = "m",
                     .custom_agent_id = std::nullopt,
                     .status = std::nullopt,
                     .conversation_type = std::nullopt,
                     .cli_path = std::nullopt};
  }

  std::expected<std::string, std::string> call(std::string caller, std::string tool,
                                               std::string arguments) {
    const TeammateRole role = caller == "lead" ? TeammateRole::Lead : TeammateRole::Teammate;
    return run(tools_->call_tool(TeamToolCall{.team_id = "t1",
                                              .caller_slot_id = std::move(caller),
                                              .caller_role = role,
                                              .tool = std::move(tool),
                                              .arguments = base::Json::parse(arguments)}));
  }

  // Opens a run the way a user's message to the lead does, its wake left
  // uncommitted so the run stays open for the test.
  void open_run() {
    auto session = service_->live_session("t1");
    auto wake =
        run(session->parts().runs->acquire_user_message_wake("lead", TeamRunTargetRole::Lead));
    ASSERT_TRUE(wake.has_value()) << wake.error().to_string();
  }

  // As open_run, answering the open lease: aborting it lets the run end
  // once nothing else holds it.
  std::string open_run_lease() {
    auto session = service_->live_session("t1");
    auto wake =
        run(session->parts().runs->acquire_user_message_wake("lead", TeamRunTargetRole::Lead));
    EXPECT_TRUE(wake.has_value()) << wake.error().to_string();
    return wake ? wake->lease.lease_id : std::string();
  }
  std::shared_ptr<TeamRunManager> runs() { return service_->live_session("t1")->parts().runs; }
  // The slot id of a spawn's answer.
  static std::string spawned_slot(const std::string& answer) {
    const auto at = answer.find("(slot_id=");
    if (at == std::string::npos || !answer.ends_with(")")) return {};
    return answer.substr(at + 9, answer.size() - at - 10);
  }
  std::size_t events_named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : bus_->events()) n += e.name == name ? 1 : 0;
    return n;
  }
  bool prompted(const std::string& slot, std::string_view text) const {
    for (const auto& [who, prompt] : turns_->prompts) {
      if (who == slot && prompt.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Runs `task` on the fixture's context, where the session's slot loops
  // and detached work also run.
  template <class T>
  T run(base::Task<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    return future.get();
  }
  // Lets the context's other work run for a while.
  void run_for(std::chrono::milliseconds period) {
    io_.restart();
    io_.run_for(period);
  }
  // Lets the context's other work run until `done` holds, for at most
  // `limit`; answers whether it came to hold.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      run_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  boost::asio::io_context io_;
  std::shared_ptr<PromptRecorder> turns_ = std::make_shared<PromptRecorder>();
  std::shared_ptr<ShownRows> shown_ = std::make_shared<ShownRows>();
  std::shared_ptr<realtime::RecordingBroadcaster> bus_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<QuietAgentProcesses> processes_ = std::make_shared<QuietAgentProcesses>();
  std::shared_ptr<SpawnConversations> conversations_ = std::make_shared<SpawnConversations>();
  std::shared_ptr<TeamToolDispatcher> tools_ = std::make_shared<TeamToolDispatcher>();
  std::shared_ptr<TeamSessionService> service_;
};

TEST_F(TeamToolsTest, ListsTheTenToolsInCatalogueOrder) {
  const base::Json tools = tools_->list_tools();
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "team_send_message", "team_spawn_agent", "team_task_create",
                       "team_task_update", "team_task_list", "team_members", "team_rename_agent",
                       "team_shutdown_agent", "team_describe_assistant", "team_list_models"}));
}

// Failures that come before anything is written, whoever asks.
TEST_F(TeamToolsTest, RefusalsAreToolFailuresAndWriteNothing) {
  struct Case {
    std::string caller, tool, arguments, failure;
  };
  const Case cases[] = {
      {"lead", "Team_members", "{}", "Unknown tool: Team_members"},
      {"lead", " team_members", "{}", "Unknown tool:  team_members"},
      {"mate", "team_spawn_agent", "{}", "Only Lead can spawn agents"},
      {"mate", "team_spawn_agent", "[1]", "Only Lead can spawn agents"},
      {"lead", "team_spawn_agent", "{}", "Invalid params: missing field `name`"},
      {"mate", "team_shutdown_agent", "{\"slot_id\":\"other\"}", "Only Lead can shut down agents"},
      {"lead", "team_task_create", R"({"subject":"x","blocked_by":"t1"})",
       "Invalid params: invalid type: string \"t1\", expected a sequence"},
      {"lead", "team_send_message", R"({"to":"mate","message":"hi"})",
       "Invalid request: no active team run for run-scoped wake"},
      {"lead", "team_send_message", R"({"to":"zed","message":"hi"})",
       "No agent matches 'zed'; the team's members are 'Bob' (slot_id other), 'Ada' (slot_id "
       "mate), 'Lead' (slot_id lead)"},
      {"lead", "team_send_message", R"({"to":"mate","message":" shutdown_approved\n"})",
       "Invalid request: cannot shutdown the team lead"},
      {"lead", "team_shutdown_agent", R"({"slot_id":"Lead"})",
       "Invalid request: cannot shutdown the team lead"},
      {"lead", "team_shutdown_agent", R"({"slot_id":"ada"})",
       "Invalid request: no active team run for run-scoped wake"},
      {"mate", "team_rename_agent", R"({"slot_id":"other","new_name":" ada "})",
       "Agent name already taken:  ada "},
  };
  for (const auto& c : cases) {
    auto got = call(c.caller, c.tool, c.arguments);
    ASSERT_FALSE(got.has_value()) << c.tool << " " << c.arguments << " -> " << *got;
    EXPECT_EQ(got.error(), c.failure) << c.tool << " " << c.arguments;
  }
  EXPECT_EQ(sql_value("SELECT count(*) FROM mailbox"), "0");
  EXPECT_EQ(sql_value("SELECT count(*) FROM team_tasks"), "0");
  EXPECT_EQ(call("mate", "team_describe_assistant", "[]"), "Preset assistant not found");
}

TEST_F(TeamToolsTest, MembersAndTasksAnswerPrettyJsonWithSortedKeys) {
  auto members = call("mate", "team_members", "{}");
  ASSERT_TRUE(members.has_value()) << members.error();
  const base::Json listed = base::Json::parse(*members);
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& entry : listed) EXPECT_EQ(entry["status"], "idle") << *members;
  EXPECT_NE(members->find("[\n  {\n    \"backend\": \"gemini\",\n    \"model\": \"m\",\n"),
            std::string::npos)
      << *members;

  EXPECT_EQ(call("mate", "team_task_create", R"({"subject":"A"})"), "Task 'A' created");
  EXPECT_EQ(sql_value("SELECT subject || '|' || status FROM team_tasks"), "A|pending");
  const std::string id = sql_value("SELECT id FROM team_tasks");
  EXPECT_EQ(call("mate", "team_task_update", R"({"task_id":")" + id + R"(","status":"completed"})"),
            "Task '" + id + "' updated");
  auto tasks = call("mate", "team_task_list", "{}");
  ASSERT_TRUE(tasks.has_value()) << tasks.error();
  EXPECT_EQ(*tasks,
            "[\n  {\n    \"blocked_by\": [],\n    \"blocks\": [],\n    \"description\": "
            "null,\n    \"id\": \"" +
                id +
                "\",\n    \"owner\": null,\n    \"status\": \"completed\",\n    "
                "\"subject\": \"A\"\n  }\n]");
}

TEST_F(TeamToolsTest, RenameTakesANameOrSlotAndStoresTheNameAsGiven) {
  EXPECT_EQ(call("mate", "team_rename_agent", R"({"slot_id":"BOB","new_name":" Cleo "})"),
            "Agent 'BOB' renamed to ' Cleo '");
  EXPECT_NE(sql_value("SELECT agents FROM teams").find(R"("name":" Cleo ")"), std::string::npos);
  auto members = call("lead", "team_members", "{}");
  EXPECT_NE(members->find("\" Cleo \""), std::string::npos) << *members;
}

TEST_F(TeamToolsTest, MessagesInARunAreStoredOncePerTargetAndAnsweredInOrder) {
  open_run();
  auto sent = call("lead", "team_send_message", R"({"to":"ADA","message":"hello"})");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const base::Json answer = base::Json::parse(*sent);
  EXPECT_EQ(answer["status"], "queued");
  EXPECT_EQ(answer["delivery"], "wake_recorded");
  EXPECT_TRUE(sent->starts_with(
      R"({"status":"queued","delivery":"wake_recorded","reason":"queued_for_idle","team_run_id":)"))
      << *sent;
  ASSERT_EQ(answer["targets"].size(), 1u);
  EXPECT_EQ(answer["targets"][0]["slot_id"], "mate");
  ASSERT_TRUE(run_until([&] { return !turns_->prompts.empty() && !shown_->rows.empty(); }));
  EXPECT_EQ(turns_->prompts[0].first, "mate");
  EXPECT_NE(turns_->prompts[0].second.find("hello"), std::string::npos)
      << turns_->prompts[0].second;
  EXPECT_EQ(sql_value("SELECT to_agent_id || '|' || from_agent_id || '|' || content FROM mailbox "
                      "WHERE from_agent_id = 'lead'"),
            "mate|lead|hello");
  ASSERT_EQ(shown_->rows.size(), 1u);
  EXPECT_EQ(shown_->rows[0].conversation_id, "c-mate");
  EXPECT_EQ(shown_->rows[0].msg_id,
            "team:t1:mailbox:" + sql_value("SELECT id FROM mailbox WHERE content = 'hello'") +
                ":conversation:c-mate");

  auto broadcast = call("mate", "team_send_message", R"({"to":"*","message":"all"})");
  ASSERT_TRUE(broadcast.has_value()) << broadcast.error();
  std::vector<std::string> targets;
  const base::Json broadcast_answer = base::Json::parse(*broadcast);
  for (const auto& t : broadcast_answer["targets"]) targets.push_back(t["slot_id"]);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"lead", "other"})) << "never the sender";
  EXPECT_EQ(sql_value("SELECT count(*) FROM mailbox WHERE content = 'all'"), "2");
}

TEST_F(TeamToolsTest, ShutdownRequestThenApprovalRemovesTheSlotAfterTheDelay) {
  open_run();
  EXPECT_EQ(call("lead", "team_shutdown_agent", R"({"slot_id":"Ada"})"),
            "Shutdown request sent to agent 'mate'");
  EXPECT_EQ(sql_value("SELECT to_agent_id || '|' || type FROM mailbox"), "mate|shutdown_request");

  std::expected<std::string, std::string> approved;
  boost::asio::co_spawn(
      io_,
      call_into(tools_,
                TeamToolCall{.team_id = "t1",
                             .caller_slot_id = "mate",
                             .caller_role = TeammateRole::Teammate,
                             .tool = "team_send_message",
                             .arguments = base::Json::parse(
                                 R"({"to":"lead","message":"shutdown_approved"})")},
                &approved),
      boost::asio::detached);
  ASSERT_TRUE(run_until([&] { return !approved.has_value() || !approved->empty(); }));
  EXPECT_EQ(approved, R"({"status":"shutdown_approved_received"})");
  EXPECT_NE(sql_value("SELECT agents FROM teams").find("\"mate\""), std::string::npos)
      << "still there before the delay";
  ASSERT_TRUE(run_until(
      [&] { return sql_value("SELECT agents FROM teams").find("\"mate\"") == std::string::npos; }));
  ASSERT_TRUE(run_until([&] { return !processes_->stopped.empty(); }));
  EXPECT_EQ(processes_->stopped, (std::vector<std::string>{"c-mate"}));
}

TEST_F(TeamToolsTest, DeclinedShutdownTellsTheLead) {
  EXPECT_EQ(
      call("mate", "team_send_message", R"({"to":"x","message":" shutdown_rejected:  busy "})"),
      "shutdown_rejected: busy");
  EXPECT_EQ(sql_value("SELECT to_agent_id || '|' || content FROM mailbox"),
            "lead|Teammate 'Ada' declined shutdown: busy");
  EXPECT_EQ(
      call("mate", "team_send_message", R"({"to":"lead","message":"shutdown_rejected"})").error(),
      "Invalid request: no active team run for run-scoped wake")
      << "without the colon it is an ordinary message";
}

constexpr std::string_view kWelcomeText =
    "You have been spawned as a teammate. Read your mailbox and wait for instructions.";

TEST_F(TeamToolsTest, SpawnStoresTheSlotWelcomesItAndAttachesItsAgent) {
  open_run();
  auto spawned = call("lead", "team_spawn_agent", R"({"name":"  Cleo ","backend":"gemini"})");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const std::string slot = spawned_slot(*spawned);
  ASSERT_FALSE(slot.empty()) << *spawned;
  EXPECT_EQ(*spawned, "Agent 'Cleo' spawned (slot_id=" + slot + ")");

  // Stored last in the list, with the lead's model, its conversation made.
  const base::Json stored = base::Json::parse(sql_value("SELECT agents FROM teams"));
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3],
            base::Json::parse(R"({"slot_id":")" + slot + R"(","name":"Cleo","role":"teammate",)" +
                              R"("conversation_id":"c-new0","backend":"gemini","model":"m"})"));
  EXPECT_EQ(sql_value("SELECT from_agent_id || '|' || content FROM mailbox WHERE to_agent_id = '" +
                      slot + "'"),
            "lead|" + std::string(kWelcomeText));
  EXPECT_EQ(events_named("team.agentSpawned"), 1u);

  // The agent attached (pointed at the endpoint), its loop runs the welcome.
  ASSERT_TRUE(run_until([&] { return prompted(slot, kWelcomeText); }));
  EXPECT_EQ(processes_->restarted.back(), "c-new0");
  EXPECT_TRUE(service_->live_session("t1")->parts().loops->has(slot));
  auto members = call("lead", "team_members", "{}");
  EXPECT_NE(members->find("\"Cleo\""), std::string::npos) << *members;
}

// Refusals that come before the welcome wake: nothing stored, made, sent
// or written.
TEST_F(TeamToolsTest, RefusedSpawnsLeaveNothingBehind) {
  EXPECT_EQ(call("lead", "team_spawn_agent", R"({"name":"Cleo"})").error(),
            "Invalid request: no active team run for run-scoped wake");
  open_run();
  struct Case {
    std::string arguments, failure;
  };
  const Case cases[] = {
      {R"({"name":"   "})", "Invalid request: spawn_agent.name must not be empty"},
      {R"({"name":"\u0001\u0007"})",
       "Invalid request: spawn_agent.name is empty after normalization"},
      {R"({"name":" ADA "})", "Agent name already taken: ADA"},
      {R"({"name":"lead"})", "Agent name already taken: lead"},
      {R"({"name":"Cleo","agent_type":"zzz","backend":"gemini"})",
       "Backend not allowed: zzz; backends that can join a team: claude, codebuddy, codex, gemini"},
      {R"({"name":"Cleo","backend":" Gemini "})",
       "Backend not allowed: Gemini; backends that can join a team: claude, codebuddy, codex, "
       "gemini"},
  };
  for (const auto& c : cases) {
    auto got = call("lead", "team_spawn_agent", c.arguments);
    ASSERT_FALSE(got.has_value()) << c.arguments << " -> " << *got;
    EXPECT_EQ(got.error(), c.failure) << c.arguments;
  }
  EXPECT_EQ(base::Json::parse(sql_value("SELECT agents FROM teams")).size(), 3u);
  EXPECT_TRUE(conversations_->created.empty());
  EXPECT_EQ(sql_value("SELECT count(*) FROM mailbox"), "0");
  EXPECT_EQ(events_named("team.agentSpawned"), 0u);
}

// A store that refuses a write, at the list or at the welcome: the spawn
// takes back what it made and lets go of its wake, so the run can end.
TEST_F(TeamToolsTest, SpawnRollsBackWhenTheStoreRefuses) {
  struct Case {
    std::string name, trigger;
    std::size_t spawned_events;
  };
  const Case cases[] = {
      {"agents list refused",
       "CREATE TRIGGER refuse_spawn BEFORE UPDATE OF agents ON teams BEGIN "
       "SELECT RAISE(ABORT, 'agents write refused'); END;",
       0},
      {"welcome refused",
       "CREATE TRIGGER refuse_spawn BEFORE INSERT ON mailbox BEGIN "
       "SELECT RAISE(ABORT, 'welcome write refused'); END;",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t made_before = conversations_->created.size();
    const std::size_t spawned_before = events_named("team.agentSpawned");
    const std::size_t removed_before = events_named("team.agentRemoved");
    const std::string lease = open_run_lease();
    exec(c.trigger);
    auto got = call("lead", "team_spawn_agent", R"({"name":"Cleo"})");
    exec("DROP TRIGGER refuse_spawn;");
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_NE(got.error().find("write refused"), std::string::npos) << got.error();

    ASSERT_EQ(conversations_->created.size(), made_before + 1);
    ASSERT_EQ(conversations_->deleted.size(), made_before + 1);
    EXPECT_EQ(conversations_->deleted.back(), conversations_->created.back())
        << "the conversation made for the slot is gone again";
    EXPECT_EQ(base::Json::parse(sql_value("SELECT agents FROM teams")).size(), 3u);
    auto members = call("lead", "team_members", "{}");
    EXPECT_EQ(base::Json::parse(*members).size(), 3u) << *members;
    EXPECT_EQ(sql_value("SELECT count(*) FROM mailbox"), "0");
    EXPECT_EQ(events_named("team.agentSpawned") - spawned_before, c.spawned_events);
    EXPECT_EQ(events_named("team.agentRemoved") - removed_before, c.spawned_events);

    // The welcome's lease is gone: the user's was all that held the run.
    ASSERT_TRUE(run(runs()->abort_operation_lease(lease, "test")).has_value());
    EXPECT_EQ(run(runs()->current_run_id()), std::nullopt);
  }
}

// An agent that cannot be started: the lead is told and woken, the slot's
// wakes leave the run so it can end, messages to the slot are kept but not
// recorded as wakes, and the next session start serves them.
TEST_F(TeamToolsTest, AFailedAttachTellsTheLeadAndLetsTheRunEnd) {
  processes_->refuse_restart = true;
  const std::string lease = open_run_lease();
  auto spawned = call("lead", "team_spawn_agent", R"({"name":"Cleo"})");
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const std::string slot = spawned_slot(*spawned);

  const std::string note = "Spawned teammate " + slot +
                           " failed to attach its runtime. Error: Invalid request: failed to warm "
                           "up rebuilt agent " +
                           slot + ": Invalid request: agent exited";
  ASSERT_TRUE(run_until([&] { return prompted("lead", note); }))
      << "the lead's wake carries the note";
  EXPECT_EQ(sql_value("SELECT from_agent_id || '|' || content FROM mailbox WHERE to_agent_id = "
                      "'lead'"),
            slot + "|" + note);
  EXPECT_FALSE(service_->live_session("t1")->parts().loops->has(slot));

  auto sent = call("lead", "team_send_message", R"({"to":"Cleo","message":"start"})");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const base::Json answer = base::Json::parse(*sent);
  EXPECT_EQ(answer["delivery"], "not_recorded") << *sent;
  EXPECT_EQ(answer["reason"], "target_disconnected") << *sent;
  EXPECT_EQ(answer["targets"][0]["queue_state"], "target_disconnected") << *sent;
  EXPECT_EQ(
      sql_value("SELECT count(*) FROM mailbox WHERE to_agent_id = '" + slot + "' AND read = 0"),
      "2")
      << "the welcome and the message both kept";

  // Only the user's lease holds the run now.
  ASSERT_TRUE(run(runs()->abort_operation_lease(lease, "test")).has_value());
  EXPECT_EQ(run(runs()->current_run_id()), std::nullopt);
  EXPECT_GE(events_named("team.runCompleted"), 1u);

  // The next start gives the slot a loop; its rows are its first input.
  processes_->refuse_restart = false;
  service_->stop_session_unchecked("t1");
  ASSERT_TRUE(run(service_->ensure_session_inner("t1", false)).has_value());
  ASSERT_TRUE(run_until([&] { return prompted(slot, kWelcomeText) && prompted(slot, "start"); }));
}

// The catalogue of the migrated database, its built-in rows replaced by
// the test's own.
class TeamSpawnCatalogueTest : public TeamToolsTest {
 protected:
  std::shared_ptr<db::IAgentMetadataRepository> make_catalogue() override {
    return std::make_shared<db::SqliteAgentMetadataRepository>(db());
  }
};

TEST_F(TeamSpawnCatalogueTest, TheBackendMustJoinTeamsAndTheModelFallsBackInOrder) {
  exec(R"(DELETE FROM agent_metadata WHERE backend IN ('gemini','codex','qwen','kimi','kiro');
    INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, behavior_policy,
                                agent_capabilities, available_models, created_at, updated_at)
    VALUES
      ('r1', 'G', 'gemini', 'acp', 'builtin', NULL, NULL,
       '{"current_model_id":"","available_models":[{"id":"m1"},{"id":"m2"}]}', 1, 1),
      ('r2', 'C', 'codex', 'acp', 'builtin', NULL, NULL, '{"current_model_id":"cx"}', 1, 1),
      ('r3', 'Q', 'qwen', 'acp', 'builtin', '{"supports_team":true}', NULL, '[{"id":"q1"}]', 1, 1),
      ('r4', 'K', 'kimi', 'acp', 'builtin', '{"supports_team":false}', '{"mcp":{}}', NULL, 1, 1),
      ('r5', 'R', 'kiro', 'acp', 'builtin', '{"supports_team":false}', '{"x":1}', NULL, 1, 1),
      ('c1', 'Helper', NULL, 'acp', 'custom', '{"supports_team":true}', NULL, '[{"id":"h1"}]', 1, 1),
      ('c2', 'Plain', NULL, 'acp', 'custom', NULL, NULL, NULL, 1, 1);)");
  const std::string can_join =
      "; backends that can join a team: claude, codebuddy, codex, copilot, gemini, goose, kimi, "
      "qoder, qwen; agents to spawn by custom_agent_id: c1 (Helper)";
  open_run();
  struct Case {
    std::string arguments;
    std::string backend_model;  // or the failure
  };
  const Case cases[] = {
      {R"({"name":"A1"})", "gemini|m1"},
      {R"({"name":"A2","agent_type":"  "})", "gemini|m1"},
      {R"({"name":"A3","agent_type":" codex "})", "codex|cx"},
      {R"({"name":"A4","agent_type":"codex","model":"mine"})", "codex|mine"},
      {R"({"name":"A5","agent_type":"codex","model":""})", "codex|cx"},
      {R"({"name":"A6","agent_type":"qwen"})", "qwen|q1"},
      {R"({"name":"A7","agent_type":"kimi"})", "kimi|m"},
      {R"({"name":"A8","agent_type":"kiro"})", "Backend not allowed: kiro" + can_join},
      {R"({"name":"A9","agent_type":"vibe"})", "Backend not allowed: vibe" + can_join},
      // Without a type, the agent named by custom_agent_id decides, by its
      // own row; a type given wins.
      {R"({"name":"B1","custom_agent_id":"c1"})", "acp|h1"},
      {R"({"name":"B2","custom_agent_id":"c2"})", "Backend not allowed: acp" + can_join},
      {R"({"name":"B3","custom_agent_id":"nope"})",
       "Invalid request: spawn_agent.custom_agent_id names no agent: nope"},
      {R"({"name":"B4","agent_type":"codex","custom_agent_id":"c1"})", "codex|cx"},
  };
  for (const auto& c : cases) {
    auto got = call("lead", "team_spawn_agent", c.arguments);
    if (!got) {
      EXPECT_EQ(got.error(), c.backend_model) << c.arguments;
      continue;
    }
    const std::string name = base::Json::parse(c.arguments)["name"];
    std::string stored;
    for (const auto& agent : base::Json::parse(sql_value("SELECT agents FROM teams"))) {
      if (agent["name"] == name)
        stored = std::string(agent["backend"]) + "|" + std::string(agent["model"]);
    }
    EXPECT_EQ(stored, c.backend_model) << c.arguments;
  }
}

// One HTTP exchange on loopback: the segments written with `pause`
// between them, then everything the server writes until it closes.
std::string http_exchange(std::uint16_t port, std::vector<std::string> segments,
                          std::chrono::milliseconds pause) {
  support::FrameClient client(port);
  if (!client.connected()) return "connect failed";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    (void)client.send_raw(segments[i]);
  }
  return client.read_to_close(std::chrono::seconds(10)).value_or("still open");
}

std::string http_post(std::string_view slot, std::string_view token, std::string_view body) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: x\r\nX-Slot-Id:  {} \r\nAuthorization: Bearer {}\r\n"
      "Content-Length: {}\r\n\r\n{}",
      slot, token, body.size(), body);
}

TEST_F(TeamToolsTest, HttpRequestsProveTheirSlotAndGetOneAnswerEach) {
  auto server = service_->live_session("t1")->parts().mcp_server;
  ASSERT_NE(server, nullptr);
  const std::uint16_t port = server->http_port();
  const std::string lead_token = server->slot_token("lead").value();
  const std::string mate_token = server->slot_token("mate").value();
  const std::string members =
      R"({"jsonrpc":"2.0","id":"a1","method":"tools/call","params":{"name":"team_members"}})";
  const std::string spawn =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"team_spawn_agent","arguments":{}}})";
  const std::string big(kMaxHttpMcpRequest, ' ');
  struct Case {
    std::string name;
    std::vector<std::string> segments;
    std::string status;         // the status line
    std::string body_has = "";  // a part of the body, when one is expected
  };
  const std::string head_only = http_post("lead", lead_token, members);
  const std::size_t cut = head_only.find("\r\n\r\n") + 4;
  const std::vector<Case> cases = {
      {"token and slot",
       {http_post("lead", lead_token, members)},
       "HTTP/1.1 200 OK",
       R"("id":"a1")"},
      {"another slot's token",
       {http_post("lead", mate_token, members)},
       "HTTP/1.1 401 Unauthorized"},
      {"no slot", {http_post("", lead_token, members)}, "HTTP/1.1 401 Unauthorized"},
      {"teammate's own token: lead-only tool refused",
       {http_post("mate", mate_token, spawn)},
       "HTTP/1.1 200 OK",
       "Only Lead can spawn agents"},
      {"head, then the body later",
       {head_only.substr(0, cut), head_only.substr(cut)},
       "HTTP/1.1 200 OK",
       R"(\"slot_id\": \"mate\")"},
      {"notification",
       {http_post("lead", lead_token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")},
       "HTTP/1.1 204 No Content"},
      {"not json", {http_post("lead", lead_token, "{nope")}, "HTTP/1.1 400 Bad Request"},
      {"too large", {http_post("lead", lead_token, big)}, "HTTP/1.1 400 Bad Request"},
      {"unknown method",
       {http_post("lead", lead_token, R"({"id":1.5,"method":"x"})")},
       "HTTP/1.1 200 OK",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1.5,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto exchange = std::async(std::launch::async, http_exchange, port, c.segments,
                               std::chrono::milliseconds(100));
    while (exchange.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      run_for(std::chrono::milliseconds(10));
    const std::string got = exchange.get();
    EXPECT_TRUE(got.starts_with(c.status + "\r\n")) << c.name << ": " << got;
    if (!c.body_has.empty()) {
      EXPECT_NE(got.find(c.body_has), std::string::npos) << c.name << ": " << got;
    }
  }
}

db::models::AgentMetadataRow catalogue_row(std::string agent_type,
                                           std::optional<std::string> backend, bool enabled,
                                           std::optional<std::string> policy,
                                           std::optional<std::string> capabilities,
                                           std::optional<std::string> models) {
  db::models::AgentMetadataRow row{};
  row.agent_type = std::move(agent_type);
  row.backend = std::move(backend);
  row.enabled = enabled;
  row.behavior_policy = std::move(policy);
  row.agent_capabilities = std::move(capabilities);
  row.available_models = std::move(models);
  return row;
}

TEST(TeamListModels, CatalogueRowsBecomeTeamCapableEntries) {
  const std::string ids = R"({"available_models":[{"id":"m1"},"skip",{"id":2},{"id":"m2"}]})";
  struct Case {
    std::string name;
    std::vector<db::models::AgentMetadataRow> rows;
    std::optional<std::string> filter;
    std::vector<std::string> providers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"backend names the type; object list of ids",
       {catalogue_row("acp", "claude", true, std::nullopt, std::nullopt, ids)},
       std::nullopt,
       {},
       R"([{"models":["m1","m2"],"type":"claude"}])"},
      {"disabled never listed",
       {catalogue_row("claude", std::nullopt, false, R"({"supports_team":true})", std::nullopt,
                      ids)},
       std::nullopt,
       {},
       "[]"},
      {"policy makes an unknown type capable",
       {catalogue_row("mytool", std::nullopt, true, R"({"supports_team":true})", std::nullopt,
                      std::nullopt)},
       std::nullopt,
       {},
       R"([{"models":[],"type":"mytool"}])"},
      {"bad policy falls back to capabilities",
       {catalogue_row("mytool", std::nullopt, true, "{nope", R"({"mcp":{}})", std::nullopt),
        catalogue_row("other", std::nullopt, true, "{nope", R"({"x":1})", std::nullopt)},
       std::nullopt,
       {},
       R"([{"models":[],"type":"mytool"}])"},
      {"filter matches nothing: empty, not built-in",
       {catalogue_row("claude", std::nullopt, true, std::nullopt, std::nullopt, ids)},
       "gemini",
       {},
       "[]"},
      {"no backend takes provider models",
       {catalogue_row("gemini", std::nullopt, true, std::nullopt, std::nullopt, ids),
        catalogue_row("acp", "codex", true, std::nullopt, std::nullopt, ids)},
       std::nullopt,
       {"p1"},
       R"([{"models":["p1"],"type":"gemini"},{"models":["m1","m2"],"type":"codex"}])"},
      {"plain list of objects; strings give nothing",
       {catalogue_row("gemini", std::nullopt, true, std::nullopt, std::nullopt, R"([{"id":"a"}])"),
        catalogue_row("codex", std::nullopt, true, std::nullopt, std::nullopt, R"(["a","b"])"),
        catalogue_row("claude", std::nullopt, true, std::nullopt, std::nullopt,
                      R"({"available_models":[]})")},
       std::nullopt,
       {},
       R"([{"models":["a"],"type":"gemini"},{"models":[],"type":"codex"},{"models":[],"type":"claude"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_list_models_from_rows(c.rows, c.filter, c.providers)["agent_types"],
              base::Json::parse(c.want))
        << c.name;
  }
  EXPECT_EQ(
      base::Json(builtin_list_models()).dump(),
      R"({"agent_types":[{"models":["claude-sonnet-4","claude-opus-4"],"type":"claude"},{"models":["codex-mini-latest"],"type":"codex"}]})");
}

// The providers' ids as the application's port gives them, or its failure.
class FixedProviderModels final : public TeamProviderModelsPort {
 public:
  explicit FixedProviderModels(std::expected<std::vector<std::string>, std::string> ids)
      : ids_(std::move(ids)) {}
  base::Task<std::expected<std::vector<std::string>, std::string>> provider_model_ids() override {
    co_return ids_;
  }

 private:
  std::expected<std::vector<std::string>, std::string> ids_;
};

class TeamModelListingTest : public testing::TeamDbTest {};

TEST_F(TeamModelListingTest, RowsWithoutABackendListTheProvidersModelsWhenThereAreAny) {
  // A team-capable catalogue row of its own type, without a backend, with
  // its own models.
  exec(
      "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, enabled, "
      "behavior_policy, available_models, created_at, updated_at) VALUES ('x1', 'X', NULL, "
      "'listing-x', 'custom', 1, '{\"supports_team\":true}', '[{\"id\":\"own\"}]', 1, 1);");
  struct Case {
    std::string name;
    std::shared_ptr<TeamProviderModelsPort> port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the providers' ids, in order",
       std::make_shared<FixedProviderModels>(std::vector<std::string>{"p-2", "p-1"}),
       R"([{"models":["p-2","p-1"],"type":"listing-x"}])"},
      {"no provider models: the row's own",
       std::make_shared<FixedProviderModels>(std::vector<std::string>{}),
       R"([{"models":["own"],"type":"listing-x"}])"},
      {"a failed provider read counts as none",
       std::make_shared<FixedProviderModels>(std::unexpected(std::string("gone"))),
       R"([{"models":["own"],"type":"listing-x"}])"},
      {"no port", nullptr, R"([{"models":["own"],"type":"listing-x"}])"},
  };
  for (const auto& c : cases) {
    auto service = TeamSessionService::create(
        TeamServiceDeps{.teams = repo_,
                        .catalogue = std::make_shared<db::SqliteAgentMetadataRepository>(db()),
                        .provisioning = nullptr,
                        .projection_store = nullptr,
                        .lookup = nullptr,
                        .broadcaster = nullptr,
                        .processes = nullptr,
                        .turns = nullptr,
                        .cancels = nullptr,
                        .binary_path = "",
                        .executor = {},
                        .tools = nullptr,
                        .provider_models = c.port});
    const base::Json listed = run(service->list_models_from_db(std::string("listing-x")));
    EXPECT_EQ(listed["agent_types"], base::Json::parse(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace quroui::team::mcp
