#include "quroui_team/events.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "quroui_realtime/recording_broadcaster.h"

namespace quroui::team {
namespace {

using realtime::RecordingBroadcaster;

struct Sent {
  std::string name;
  const char* data;
};

void expect_events(const RecordingBroadcaster& bus, const std::vector<Sent>& want) {
  const auto got = bus.events();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].data, base::Json::parse(want[i].data)) << got[i].data.dump();
  }
}

TeamAgent bob() {
  return TeamAgent{.slot_id = "s2",
                   .name = "Bob",
                   .role = TeammateRole::Teammate,
                   .conversation_id = "c2",
                   .backend = "codex",
                   .model = "m",
                   .status = TeammateStatus::Working,
                   .cli_path = "/bin/codex"};
}

// The agent events name the emitter's team, whatever the slot; the spawned
// slot travels as its full client record without an icon.
TEST(TeamEventEmitter, AgentEventsCarryTheEmittersTeam) {
  struct Case {
    std::function<void(const TeamEventEmitter&)> call;
    Sent event;
  };
  const Case cases[] = {
      {[](const auto& e) { e.broadcast_agent_status("s1", TeammateStatus::ToolUse); },
       {"team.agentStatusChanged", R"({"team_id":"t1","slot_id":"s1","status":"tool_use"})"}},
      {[](const auto& e) { e.broadcast_agent_removed("s1"); },
       {"team.agentRemoved", R"({"team_id":"t1","slot_id":"s1"})"}},
      {[](const auto& e) { e.broadcast_agent_renamed("s1", "Zed"); },
       {"team.agentRenamed", R"({"team_id":"t1","slot_id":"s1","name":"Zed"})"}},
      {[](const auto& e) { e.broadcast_agent_spawned(bob()); },
       {"team.agentSpawned",
        R"({"team_id":"t1","agent":{"slot_id":"s2","name":"Bob","role":"teammate",
            "conversation_id":"c2","backend":"codex","model":"m","status":"working",
            "pending_confirmations":0}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.name);
    auto bus = std::make_shared<RecordingBroadcaster>();
    c.call(TeamEventEmitter("t1", bus));
    expect_events(*bus, {c.event});
  }
}

TEST(TeamEventEmitter, RunAndChildTurnEventsGoOutUnderTheCallersName) {
  base::testing::LogCapture logs;
  auto bus = std::make_shared<RecordingBroadcaster>();
  const TeamEventEmitter emitter("t1", bus);
  api_types::TeamRunPayload run{.team_id = "t1",
                                .team_run_id = "r1",
                                .target_slot_id = "s1",
                                .status = api_types::TeamRunStatus::Running,
                                .active_child_count = 1,
                                .slot_work = {{.slot_id = "s1"}, {.slot_id = "s2"}}};
  emitter.broadcast_team_run(api_types::kTeamRunStartedEvent, run);
  api_types::TeamChildTurnPayload child{.team_id = "t1",
                                        .team_run_id = "r1",
                                        .slot_id = "s2",
                                        .role = api_types::TeamRunTargetRole::Teammate,
                                        .conversation_id = "c2",
                                        .turn_id = "turn_1",
                                        .status = api_types::TeamRunStatus::Completed};
  emitter.broadcast_child_turn(api_types::kTeamChildTurnCompletedEvent, child);

  const auto events = bus->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "team.runStarted");
  EXPECT_EQ(events[0].data, base::to_value(run));
  EXPECT_EQ(events[1].name, "team.childTurnCompleted");
  EXPECT_EQ(events[1].data, base::to_value(child));

  const auto lines = logs.with_message("team websocket event emitted");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].fields["event_name"], "team.runStarted");
  EXPECT_EQ(lines[0].fields["status"], "running");
  EXPECT_EQ(lines[0].fields["slot_work_count"], 2);
  EXPECT_EQ(lines[1].fields["turn_id"], "turn_1");
  EXPECT_EQ(lines[1].fields["role"], "teammate");
}

// Created, removed and renamed each send their own event and then the list
// change, each logged at info level before it leaves; removal carries no
// name.
TEST(TeamBroadcasts, TeamLevelEventsInOrder) {
  struct Case {
    std::function<void(realtime::EventBroadcaster&)> call;
    std::vector<Sent> events;
  };
  const Case cases[] = {
      {[](auto& b) { broadcast_team_created(b, "t1", "Crew"); },
       {{"team.created", R"({"team_id":"t1","team_name":"Crew"})"},
        {"team.listChanged", R"({"team_id":"t1","action":"created"})"}}},
      {[](auto& b) { broadcast_team_removed(b, "t1"); },
       {{"team.removed", R"({"team_id":"t1"})"},
        {"team.listChanged", R"({"team_id":"t1","action":"removed"})"}}},
      {[](auto& b) { broadcast_team_renamed(b, "t1", " New "); },
       {{"team.renamed", R"({"team_id":"t1","team_name":" New "})"},
        {"team.listChanged", R"({"team_id":"t1","action":"renamed"})"}}},
      {[](auto& b) { broadcast_team_list_changed(b, "t1", "created"); },
       {{"team.listChanged", R"({"team_id":"t1","action":"created"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events.front().name);
    base::testing::LogCapture logs;
    RecordingBroadcaster bus;
    c.call(bus);
    expect_events(bus, c.events);
    const auto lines = logs.with_message("team event broadcast");
    ASSERT_EQ(lines.size(), c.events.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, "info");
      EXPECT_EQ(lines[i].target, "quroui_team::service");
      EXPECT_EQ(lines[i].fields["team_id"], "t1");
      EXPECT_EQ(lines[i].fields["event_name"], c.events[i].name);
    }
    EXPECT_EQ(lines.back().fields["action"], bus.events().back().data["action"]);
  }
}

// A session-level phase has an empty slot id and leaves out what it does
// not fill.
TEST(TeamBroadcasts, McpPhaseLeavesOutWhatIsNotGiven) {
  RecordingBroadcaster bus;
  broadcast_mcp_phase(bus, "t1", "", api_types::TeamMcpPhase::SessionInjecting);
  broadcast_mcp_phase(bus, "t1", "", api_types::TeamMcpPhase::TcpReady, 40123);
  broadcast_mcp_phase(bus, "t1", "", api_types::TeamMcpPhase::SessionReady, std::nullopt, 2);
  broadcast_mcp_phase(bus, "t1", "s1", api_types::TeamMcpPhase::SessionError, std::nullopt,
                      std::nullopt, "failed to attach rebuilt agent s1: boom");
  expect_events(
      bus, {{"team.mcpStatus", R"({"team_id":"t1","slot_id":"","phase":"session_injecting"})"},
            {"team.mcpStatus", R"({"team_id":"t1","slot_id":"","phase":"tcp_ready","port":40123})"},
            {"team.mcpStatus",
             R"({"team_id":"t1","slot_id":"","phase":"session_ready","server_count":2})"},
            {"team.mcpStatus",
             R"({"team_id":"t1","slot_id":"s1","phase":"session_error",
            "error":"failed to attach rebuilt agent s1: boom"})"}});
}

}  // namespace
}  // namespace quroui::team
