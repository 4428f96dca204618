// A live team over the application as the serve start-up builds it: the
// scripted ACP agent registered as two custom agents (the lead's and the
// teammate's), their conversations made through the provisioning port, the
// team row stored, and a TeamSession assembled over the team adapters, its
// slot loops on the application's I/O pool. Wakes are committed as the
// team's routes will commit them; what happens is read from /ws, the
// database and the agents' logs.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quroui_app/router/app_router_fixture.h"
#include "quroui_app/router/team_conversation_adapters.h"
#include "quroui_app/router/team_session_harness.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/mailbox.h"
#include "quroui_team/prompts.h"
#include "quroui_team/roster.h"
#include "quroui_team/session.h"
#include "quroui_team/task_board.h"
#include "quroui_team/team_run.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"

namespace quroui::app::router {
namespace {

using nlohmann::json;
using team::TeammateRole;
using team::TeamRunTargetRole;
using team::TeamWakeSource;

constexpr const char* kLeadSlot = "slot-lead";
constexpr const char* kMateSlot = "slot-mate";

// One /ws frame.
struct FlowEvent {
  std::string name;
  json data;
};

// A prompt answered at once with one chunk of text.
json answer_at_once(const std::string& text) {
  return json::array({{{"step", "chunks"}, {"count", 1}, {"text", text}},
                      {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}});
}

class TeamFlowTest : public AppRouterTest {
 protected:
  void SetUp() override {
    if (auto why = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *why;
  }

  void TearDown() override {
    if (session_) {
      session_->parts().loops->shutdown();
      session_.reset();
    }
    AppRouterTest::TearDown();
  }

  template <class T>
  T run(base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  static base::Task<bool> finished(base::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }
  void run_void(base::Task<void> task) { run(finished(std::move(task))); }

  // Starts the application, registers the two agents with these prompt
  // scripts, makes the slots' conversations, stores the team and starts
  // both slot loops; `ws_` listens from before the first wake.
  void start_team(const json& lead_prompt, const json& mate_prompt) {
    start(/*local=*/true);
    auto system = run(services_->user_repo->get_system_user());
    ASSERT_TRUE(system && *system);
    owner_ = (**system).id;
    adapters_ = services_->team_adapters;
    lead_agent_ = &script_agent("lead-agent", lead_prompt);
    mate_agent_ = &script_agent("mate-agent", mate_prompt);
    const std::string lead_agent_id = add_custom_agent("lead-agent");
    const std::string mate_agent_id = add_custom_agent("mate-agent");
    ASSERT_FALSE(lead_agent_id.empty());
    ASSERT_FALSE(mate_agent_id.empty());
    lead_conversation_ = make_conversation(kLeadSlot, "lead", lead_agent_id);
    mate_conversation_ = make_conversation(kMateSlot, "teammate", mate_agent_id);
    ASSERT_FALSE(lead_conversation_.empty());
    ASSERT_FALSE(mate_conversation_.empty());

    const std::vector<team::TeamAgent> agents = {
        {.slot_id = kLeadSlot,
         .name = "Lead",
         .role = TeammateRole::Lead,
         .conversation_id = lead_conversation_,
         .backend = "claude",
         .model = "m",
         .custom_agent_id = lead_agent_id},
        {.slot_id = kMateSlot,
         .name = "Mate",
         .role = TeammateRole::Teammate,
         .conversation_id = mate_conversation_,
         .backend = "claude",
         .model = "m",
         .custom_agent_id = mate_agent_id},
    };
    auto live = run(assemble_live_team(*services_, io_.get_executor(), "t1", "T", owner_, agents,
                                       dir_.path().string()));
    ASSERT_TRUE(live) << live.error();
    teams_ = live->teams;
    mailbox_ = live->mailbox;
    roster_ = live->roster;
    runs_ = live->runs;
    session_ = live->session;
    ws_.emplace(connect());
    ASSERT_TRUE(wait_for_clients(1));
    ASSERT_TRUE(session_->spawn_event_loop(kLeadSlot));
    ASSERT_TRUE(session_->spawn_event_loop(kMateSlot));
  }

  // The scripted agent `name` answering session/prompt with `prompt`, its
  // launcher on PATH as `name`.
  testkit::ScriptedAgent& script_agent(const std::string& name, const json& prompt) {
    const auto dir = dir_.path() / ("agent-" + name);
    std::filesystem::create_directories(dir);
    auto& agent = agents_.emplace_back(std::make_unique<testkit::ScriptedAgent>(
        dir, json{{"methods", {{"session/prompt", prompt}}}}));
    agent->install_as(agent_env_.bin() / name);
    return *agent;
  }

  std::string add_custom_agent(const std::string& command) {
    auto created = testkit::http_request(
        server_->port(), "POST", "/api/agents/custom", {{"Content-Type", "application/json"}},
        json{{"name", "Agent " + command}, {"command", command}}.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    auto body = json::parse(created.body, nullptr, false);
    if (!body.is_object() || !body.contains("data")) return {};
    return body["data"].value("id", "");
  }

  std::string make_conversation(const std::string& slot_id, const std::string& role,
                                const std::string& agent_id) {
    auto created =
        run(adapters_->create_team_conversation({.user_id = owner_,
                                                 .name = slot_id,
                                                 .model = std::nullopt,
                                                 .extra = base::Json{{"backend", "claude"},
                                                                     {"agent_id", agent_id},
                                                                     {"teamId", "t1"},
                                                                     {"slot_id", slot_id},
                                                                     {"role", role}},
                                                 .agent_type = common::AgentType::Acp}));
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? created->first : std::string();
  }

  std::string write_row(const std::string& to, const std::string& from, const std::string& text) {
    auto written =
        run(mailbox_->write("t1", to, from, text, team::MailboxMessageType::Message, std::nullopt));
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? written->id : std::string();
  }

  // The user's message to a slot as the team's route commits it.
  void user_wake(const std::string& slot_id, TeamRunTargetRole role, bool notify = true) {
    auto wake = run(runs_->acquire_user_message_wake(slot_id, role));
    ASSERT_TRUE(wake) << wake.error().to_string();
    ASSERT_TRUE(run(runs_->commit_operation_lease(wake->lease.lease_id, std::nullopt)));
    if (notify)
      session_->notify_reserved_wake_for_team_work(slot_id, role, TeamWakeSource::UserMessage);
  }
  // A run-scoped wake of the teammate, as the lead's send_message commits it.
  void lead_message_wake() {
    auto wake = run(runs_->acquire_run_scoped_wake(kMateSlot, TeamRunTargetRole::Teammate,
                                                   TeamWakeSource::McpSendMessage));
    ASSERT_TRUE(wake && wake->lease) << (wake ? "held back" : wake.error().to_string());
    ASSERT_TRUE(run(runs_->commit_operation_lease(wake->lease->lease_id, std::nullopt)));
    session_->notify_reserved_wake_for_team_work(kMateSlot, TeamRunTargetRole::Teammate,
                                                 TeamWakeSource::McpSendMessage);
  }

  // Reads /ws until `stop` holds for an event (that one kept) or 30 s pass.
  std::vector<FlowEvent> read_until(const std::function<bool(const FlowEvent&)>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      auto frame = ws_->read_text(left);
      if (!frame) break;
      auto parsed = json::parse(*frame, nullptr, false);
      if (!parsed.is_object()) continue;
      seen_.push_back({parsed.value("name", std::string()), parsed.value("data", json())});
      if (stop(seen_.back())) return seen_;
    }
    std::string names;
    for (const auto& e : seen_) names += e.name + " " + e.data.dump().substr(0, 200) + "\n";
    ADD_FAILURE() << "the awaited /ws event did not come; seen:\n" << names;
    return seen_;
  }
  std::vector<FlowEvent> read_until_named(const std::string& name) {
    return read_until([&](const FlowEvent& e) { return e.name == name; });
  }

  // The names of the run's events and the message.stream of `conversation`
  // in order, a repeated name kept once.
  static std::vector<std::string> run_story(const std::vector<FlowEvent>& events,
                                            const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const bool run_event = e.name.starts_with("team.run") || e.name.starts_with("team.child");
      const bool streamed = e.name == "message.stream" &&
                            e.data.value("conversation_id", std::string()) == conversation;
      if (!run_event && !streamed) continue;
      if (out.empty() || out.back() != e.name) out.push_back(e.name);
    }
    return out;
  }
  static std::vector<json> named(const std::vector<FlowEvent>& events, std::string_view name) {
    std::vector<json> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.data);
    return out;
  }

  std::vector<team::MailboxMessage> unread(const std::string& slot_id) {
    auto rows = run(mailbox_->peek_unread("t1", slot_id));
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<team::MailboxMessage>{};
  }
  team::TeamAgent agent_of(const std::string& slot_id) {
    auto agent = run(roster_->get_agent(slot_id));
    EXPECT_TRUE(agent);
    return agent ? *agent : team::TeamAgent{};
  }
  std::size_t logged(std::string_view message, const std::string& slot_id) const {
    std::size_t n = 0;
    for (const auto& e : logs_.with_message(message)) {
      if (e.fields.value("slot_id", std::string()) == slot_id) ++n;
    }
    return n;
  }

  ScriptedAgentEnvironment agent_env_{dir_.path()};
  std::vector<std::unique_ptr<testkit::ScriptedAgent>> agents_;
  testkit::ScriptedAgent* lead_agent_ = nullptr;
  testkit::ScriptedAgent* mate_agent_ = nullptr;
  std::string owner_;
  std::string lead_conversation_;
  std::string mate_conversation_;
  std::shared_ptr<TeamConversationAdapters> adapters_;
  std::shared_ptr<db::ITeamRepository> teams_;
  std::shared_ptr<team::Mailbox> mailbox_;
  std::shared_ptr<team::TeammateManager> roster_;
  std::shared_ptr<team::TeamRunManager> runs_;
  std::shared_ptr<team::TeamSession> session_;
  std::optional<testkit::WsClient> ws_;
  std::vector<FlowEvent> seen_;
};

TEST_F(TeamFlowTest, AUserWakeRunsTheLeadsTurnWithItsPromptThenThePayloadAlone) {
  start_team(answer_at_once("on it"), answer_at_once("-"));
  const std::string row = write_row(kLeadSlot, "user", "plan the work");
  const auto rows = unread(kLeadSlot);
  ASSERT_EQ(rows.size(), 1u);
  const auto agents = run(roster_->list_agents());
  const auto types = run(team::available_agent_types({}));
  const std::string lead_prompt = team::build_lead_prompt("T", agents, types);
  const std::string first_payload = team::build_wake_payload(agent_of(kLeadSlot), {}, rows);
  user_wake(kLeadSlot, TeamRunTargetRole::Lead);
  auto events = read_until_named("team.runCompleted");

  auto story = run_story(events, lead_conversation_);
  ASSERT_FALSE(story.empty());
  EXPECT_EQ(story.front(), "team.runAccepted");
  story.erase(story.begin());
  EXPECT_EQ(story, (std::vector<std::string>{"team.runUpdated", "team.runStarted",
                                             "team.childTurnStarted", "message.stream",
                                             "team.childTurnCompleted", "team.runCompleted"}));
  auto history = run(teams_->get_history("t1", kLeadSlot, std::nullopt));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].id, row);
  EXPECT_TRUE((*history)[0].read);

  const std::string second_row = write_row(kLeadSlot, "user", "and now the tests");
  const std::string second_payload =
      team::build_wake_payload(agent_of(kLeadSlot), {}, unread(kLeadSlot));
  user_wake(kLeadSlot, TeamRunTargetRole::Lead);
  seen_.clear();
  read_until_named("team.runCompleted");

  const auto prompts = lead_agent_->prompt_texts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(lead_prompt.starts_with(testkit::team_header("T") + "# You are the Team Leader"));
  EXPECT_EQ(testkit::team_payload_after(prompts[0], lead_prompt), first_payload);
  EXPECT_EQ(prompts[1], second_payload);
  EXPECT_NE(prompts[1].find("and now the tests"), std::string::npos);
  EXPECT_TRUE(mate_agent_->prompt_texts().empty());
}

TEST_F(TeamFlowTest, TheLeadsMessagesShowInTheTeammatesConversationAndItsIdleWakesTheLead) {
  // The lead's first turn sends two messages to the teammate while it runs
  // and ends before the teammate's, so the teammate's idle finds the lead
  // idle and wakes it.
  json lead = {{"calls", json::array({json::array(
                             {{{"step", "sleep"}, {"ms", 600}},
                              {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})})},
               {"default", answer_at_once("noted")}};
  json mate = json::array({{{"step", "sleep"}, {"ms", 1500}},
                           {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}});
  start_team(lead, mate);
  write_row(kLeadSlot, "user", "split the work");
  user_wake(kLeadSlot, TeamRunTargetRole::Lead);
  ASSERT_TRUE(eventually([&] { return lead_agent_->prompt_texts().size() == 1; }));
  const std::string first = write_row(kMateSlot, kLeadSlot, "task one");
  write_row(kMateSlot, kLeadSlot, "task two");
  // The first was shown when it was sent.
  auto shown = run(session_->parts().projection->project(
      {.team_id = "t1",
       .slot_id = kMateSlot,
       .conversation_id = mate_conversation_,
       .content = "task one",
       .source = team::ProjectionFromTeammate{.from_slot_id = kLeadSlot, .from_name = "Lead"},
       .dedupe_key = team::teammate_dedupe_key("t1", first, mate_conversation_),
       .teammate_source_visible = true}));
  ASSERT_TRUE(shown) << shown.error().to_string();
  lead_message_wake();
  read_until_named("team.runCompleted");

  auto messages =
      run(services_->conversation_repo->get_messages(mate_conversation_, 1, 100, false));
  ASSERT_TRUE(messages);
  std::vector<std::string> teammate_rows;
  for (const auto& m : messages->items) {
    auto content = json::parse(m.content, nullptr, false);
    if (!content.is_object() || !content.value("teammate_message", false)) continue;
    EXPECT_EQ(m.position, "left");
    teammate_rows.push_back(content.value("content", ""));
  }
  std::sort(teammate_rows.begin(), teammate_rows.end());
  EXPECT_EQ(teammate_rows, (std::vector<std::string>{"[Lead] task two", "task one"}));

  auto history = run(teams_->get_history("t1", kLeadSlot, std::nullopt));
  ASSERT_TRUE(history);
  bool idle = false;
  for (const auto& m : *history) {
    if (m.type == "idle_notification" && m.from_agent_id == kMateSlot && m.content == "idle")
      idle = true;
  }
  EXPECT_TRUE(idle);
  const auto mate_prompts = mate_agent_->prompt_texts();
  ASSERT_EQ(mate_prompts.size(), 1u);
  EXPECT_NE(mate_prompts[0].find("task two"), std::string::npos);
  const auto lead_prompts = lead_agent_->prompt_texts();
  ASSERT_EQ(lead_prompts.size(), 2u);
  EXPECT_NE(lead_prompts[0].find("split the work"), std::string::npos);
  EXPECT_NE(lead_prompts[1].find("From `slot-mate` [idle_notification]: idle"), std::string::npos)
      << lead_prompts[1];
  EXPECT_TRUE(unread(kLeadSlot).empty());
}

TEST_F(TeamFlowTest, ATurnWaitsForTheDoorsTurnInTheTeammatesConversationThenRunsAnew) {
  json mate = {{"calls", json::array({json::array(
                             {{{"step", "sleep"}, {"ms", 1500}},
                              {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})})},
               {"default", answer_at_once("team turn")}};
  start_team(answer_at_once("-"), mate);
  auto door = boost::asio::co_spawn(
      io_,
      services_->conversation_service->run_agent_turn(
          {.user_id = owner_, .conversation_id = mate_conversation_, .content = "door turn"}),
      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return mate_agent_->prompt_texts().size() == 1; }));
  write_row(kMateSlot, "user", "your turn");
  user_wake(kMateSlot, TeamRunTargetRole::Teammate);
  auto events = read_until_named("team.runCompleted");

  auto door_outcome = door.get();
  ASSERT_TRUE(door_outcome) << door_outcome.error().to_string();
  EXPECT_EQ(
      logged("team conversation turn waiting for active conversation turn to release", kMateSlot),
      1u);
  // The teammate's idle then wakes the lead: only the teammate's start
  // counts here.
  std::vector<json> started;
  for (const auto& e : named(events, "team.childTurnStarted"))
    if (e.value("slot_id", "") == kMateSlot) started.push_back(e);
  ASSERT_EQ(started.size(), 1u);
  const std::string turn_id = started[0].value("turn_id", "");
  EXPECT_NE(turn_id, door_outcome->turn_id);
  EXPECT_TRUE(turn_id.starts_with("turn_")) << turn_id;
  const auto prompts = mate_agent_->prompt_texts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], "door turn");
  EXPECT_NE(prompts[1].find("your turn"), std::string::npos);
}

TEST_F(TeamFlowTest, NotifiesDuringATurnAddOnePassAndUnownedRowsStayUnread) {
  json mate = json::array({{{"step", "sleep"}, {"ms", 800}},
                           {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}});
  start_team(answer_at_once("-"), mate);
  // No run: the row is nobody's wake.
  write_row(kMateSlot, "user", "stray");
  session_->parts().loops->notify(kMateSlot);
  ASSERT_TRUE(eventually([&] {
    return logged("team wake input skipped because unread mailbox is not owned by a TeamRun wake",
                  kMateSlot) == 1;
  }));
  EXPECT_EQ(logs_
                .with_message(
                    "team wake input skipped because unread mailbox is not owned by a TeamRun wake")
                .at(0)
                .fields.value("reason", ""),
            "unowned_mailbox_backlog");
  EXPECT_EQ(unread(kMateSlot).size(), 1u);
  EXPECT_TRUE(mate_agent_->prompt_texts().empty());

  // The lead's queued wake keeps the run open and the lead busy, so the
  // teammate's passes after its turn are seen and nothing wakes the lead.
  user_wake(kLeadSlot, TeamRunTargetRole::Lead, /*notify=*/false);
  ASSERT_TRUE(run(roster_->set_status(kLeadSlot, team::TeammateStatus::Working)));
  write_row(kMateSlot, kLeadSlot, "go");
  lead_message_wake();
  ASSERT_TRUE(eventually([&] { return mate_agent_->prompt_texts().size() == 1; }));
  for (int i = 0; i < 10; ++i) {
    session_->notify_reserved_wake_for_team_work(kMateSlot, TeamRunTargetRole::Teammate,
                                                 TeamWakeSource::McpSendMessage);
  }
  read_until([&](const FlowEvent& e) { return e.name == "team.childTurnCompleted"; });
  // The pass right after the turn and at most one for the ten notifies.
  ASSERT_TRUE(
      eventually([&] { return logged("team_run empty mailbox wake observed", kMateSlot) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(logged("team_run empty mailbox wake observed", kMateSlot), 2u);
  EXPECT_EQ(mate_agent_->prompt_texts().size(), 1u);
  EXPECT_TRUE(unread(kMateSlot).empty());
}

TEST_F(TeamFlowTest, APromptErrorFailsTheRunAndLeavesTheSlotInError) {
  json mate = json::array({{{"step", "error"}, {"code", -32603}, {"message", "model exploded"}}});
  start_team(answer_at_once("-"), mate);
  write_row(kMateSlot, "user", "try it");
  user_wake(kMateSlot, TeamRunTargetRole::Teammate);
  auto events = read_until_named("team.runFailed");

  auto completed = named(events, "team.childTurnCompleted");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].value("status", ""), "failed") << completed[0].dump();
  EXPECT_TRUE(named(events, "team.runCompleted").empty());
  EXPECT_EQ(agent_of(kMateSlot).status, team::TeammateStatus::Error);
  auto history = run(teams_->get_history("t1", kLeadSlot, std::nullopt));
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());  // no idle notice
}

TEST_F(TeamFlowTest, ARunCancelledWhileItsTurnWaitsForTheConversationPromptsNothing) {
  start_team(answer_at_once("-"), answer_at_once("never"));
  auto held = conversation::ConversationRuntimeStateService::try_claim_turn(
      services_->runtime_state, mate_conversation_, "turn_00000001");
  ASSERT_TRUE(held);
  write_row(kMateSlot, "user", "wait for it");
  user_wake(kMateSlot, TeamRunTargetRole::Teammate);
  ASSERT_TRUE(eventually([&] {
    return logged("team conversation turn waiting for active conversation turn to release",
                  kMateSlot) == 1;
  }));
  ASSERT_TRUE(run(runs_->begin_cancel(std::nullopt, std::nullopt)));
  (void)run(runs_->try_complete_cancelled());
  held->release();
  // The run ends with the cancelled turn's record, whose own event follows.
  auto events = read_until_named("team.childTurnCancelled");

  EXPECT_EQ(named(events, "team.runCancelled").size(), 1u);
  EXPECT_TRUE(named(events, "team.runFailed").empty());
  ASSERT_TRUE(
      eventually([&] { return !services_->runtime_state->is_claimed(mate_conversation_); }));
  EXPECT_TRUE(mate_agent_->prompt_texts().empty());
  EXPECT_EQ(unread(kMateSlot).size(), 1u);
}

TEST_F(TeamFlowTest, RemovingALoopMidTurnReleasesTheClaimAndShutdownEndsIdleLoops) {
  json mate =
      json::array({{{"step", "chunks"}, {"count", 1}, {"text", "working"}},
                   {{"step", "wait_for"}, {"method", "session/cancel"}, {"timeout_ms", 20000}},
                   {{"step", "respond"}, {"result", {{"stopReason", "cancelled"}}}}});
  start_team(answer_at_once("-"), mate);
  write_row(kMateSlot, "user", "long job");
  user_wake(kMateSlot, TeamRunTargetRole::Teammate);
  ASSERT_TRUE(eventually([&] { return mate_agent_->prompt_texts().size() == 1; }));
  ASSERT_TRUE(services_->runtime_state->is_claimed(mate_conversation_));

  session_->parts().loops->remove(kMateSlot);
  auto events = read_until([&](const FlowEvent& e) {
    return e.name == "turn.completed" &&
           e.data.value("conversation_id", std::string()) == mate_conversation_ &&
           !e.data.value("runtime", json()).is_null();
  });
  ASSERT_TRUE(
      eventually([&] { return !services_->runtime_state->is_claimed(mate_conversation_); }));
  EXPECT_FALSE(session_->parts().loops->has(kMateSlot));
  // The turn was asked to stop, not cut off.
  EXPECT_EQ(mate_agent_->received("session/cancel").size(), 1u);
  EXPECT_EQ(logged("team conversation turn abandoned by its caller", kMateSlot), 1u);

  session_->parts().loops->shutdown();
  EXPECT_TRUE(eventually([&] { return logged("agent event loop shutting down", kLeadSlot) == 1; }));
}

}  // namespace
}  // namespace quroui::app::router
