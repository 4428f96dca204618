#include "quroui_api_types/team_event.h"

#include <gtest/gtest.h>

#include "quroui_api_types/websocket.h"

namespace quroui::api_types {
namespace {

// The frame an event payload travels in.
template <class Payload>
std::string frame(std::string_view name, const Payload& payload) {
  return base::write_json(make_event(name, payload));
}

TEST(TeamEvents, PayloadKeysComeOutSorted) {
  TeamRunPayload run;
  run.team_id = "t1";
  run.team_run_id = "r1";
  run.source = TeamRunSource::UserMessage;
  run.has_user_intervention = true;
  run.target_slot_id = "s1";
  run.target_role = TeamRunTargetRole::Lead;
  run.status = TeamRunStatus::Running;
  run.active_child_count = 1;

  TeamSlotWorkPayload idle;
  idle.slot_id = "s2";
  idle.role = TeamRunTargetRole::Teammate;
  idle.suppressed_wake_count = 2;

  TeamSlotWorkPayload busy = idle;
  busy.slot_id = "s3";
  busy.active_turn_id = "turn-9";
  busy.active_turn_started_at_ms = 1700000000000;
  busy.active_turn_elapsed_ms = 61000;
  busy.active_turn_slow = true;
  busy.active_turn_slow_threshold_ms = 60000;
  busy.runtime_health = TeamSlotRuntimeHealth::Unhealthy;

  TeamRunPayload with_work = run;
  with_work.slot_work = {idle, busy};

  TeamAgentResponse slot;
  slot.slot_id = "s4";
  slot.name = "Writer";
  slot.role = "teammate";
  slot.conversation_id = "c4";
  slot.backend = "codex";
  slot.model = "gpt";

  struct Case {
    std::string written;
    const char* expected;
  };
  const Case cases[] = {
      {frame(kTeamRunStartedEvent, run),
       R"({"name":"team.runStarted","data":{"active_child_count":1,"has_user_intervention":true,)"
       R"("pending_wake_count":0,"slot_work":[],"source":"user_message","starting_child_count":0,)"
       R"("status":"running","target_role":"lead","target_slot_id":"s1","team_id":"t1",)"
       R"("team_run_id":"r1"}})"},
      {base::dump_compact(base::to_value(with_work)["slot_work"]),
       R"([{"paused":false,"pending_wake_count":0,"role":"teammate","slot_id":"s2",)"
       R"("starting_child_count":0,"suppressed_wake_count":2},)"
       R"({"active_turn_elapsed_ms":61000,"active_turn_id":"turn-9","active_turn_slow":true,)"
       R"("active_turn_slow_threshold_ms":60000,"active_turn_started_at_ms":1700000000000,)"
       R"("paused":false,"pending_wake_count":0,"role":"teammate","runtime_health":"unhealthy",)"
       R"("slot_id":"s3","starting_child_count":0,"suppressed_wake_count":2}])"},
      {frame(kTeamChildTurnCompletedEvent,
             TeamChildTurnPayload{"t1", "r1", "s2", TeamRunTargetRole::Teammate, "c2", "turn-1",
                                  TeamRunStatus::Completed}),
       R"({"name":"team.childTurnCompleted","data":{"conversation_id":"c2","role":"teammate",)"
       R"("slot_id":"s2","status":"completed","team_id":"t1","team_run_id":"r1",)"
       R"("turn_id":"turn-1"}})"},
      {frame(kTeamMcpStatusEvent,
             TeamMcpStatusPayload{"t1", "s1", TeamMcpPhase::TcpError, {}, {}, "refused"}),
       R"({"name":"team.mcpStatus","data":{"error":"refused","phase":"tcp_error","slot_id":"s1",)"
       R"("team_id":"t1"}})"},
      {frame(kTeamMcpStatusEvent,
             TeamMcpStatusPayload{"t1", "s1", TeamMcpPhase::McpToolsReady, 4100, 3, {}}),
       R"({"name":"team.mcpStatus","data":{"phase":"mcp_tools_ready","port":4100,)"
       R"("server_count":3,"slot_id":"s1","team_id":"t1"}})"},
      {frame(kTeamAgentRenamedEvent, TeamAgentRenamedPayload{"t1", "s1", "Boss"}),
       R"({"name":"team.agentRenamed","data":{"name":"Boss","slot_id":"s1","team_id":"t1"}})"},
      {frame(kTeamAgentStatusChangedEvent, TeamAgentStatusPayload{"t1", "s1", "working"}),
       R"({"name":"team.agentStatusChanged","data":{"slot_id":"s1","status":"working",)"
       R"("team_id":"t1"}})"},
      {frame(kTeamAgentRemovedEvent, TeamAgentRemovedPayload{"t1", "s1"}),
       R"({"name":"team.agentRemoved","data":{"slot_id":"s1","team_id":"t1"}})"},
      {frame(kTeamAgentSpawnedEvent, TeamAgentSpawnedPayload{"t1", slot}),
       R"({"name":"team.agentSpawned","data":{"agent":{"backend":"codex","conversation_id":"c4",)"
       R"("model":"gpt","name":"Writer","pending_confirmations":0,"role":"teammate",)"
       R"("slot_id":"s4"},"team_id":"t1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(TeamSendMessageQueuedResponse, WrittenInDeclaredOrder) {
  TeamSendMessageQueuedResponse none{TeamSendMessageStatus::Rejected,
                                     TeamSendMessageDelivery::NotRecorded,
                                     TeamSendMessageReason::NoActiveTeamRun,
                                     "",
                                     {}};
  EXPECT_EQ(base::write_json(none),
            R"({"status":"rejected","delivery":"not_recorded","reason":"no_active_team_run",)"
            R"("team_run_id":"","targets":[]})");

  TeamSendMessageQueuedResponse queued{
      TeamSendMessageStatus::Queued,
      TeamSendMessageDelivery::WakeRecorded,
      TeamSendMessageReason::BehindActiveTurn,
      "r1",
      {{"s2", TeamRunTargetRole::Teammate, TeamSendMessageReason::BehindActiveTurn, 1, 0, "turn-3",
        0},
       {"s3", TeamRunTargetRole::Teammate, TeamSendMessageReason::SuppressedByPause, 0, 0,
        std::nullopt, 4}}};
  EXPECT_EQ(base::write_json(queued),
            R"({"status":"queued","delivery":"wake_recorded","reason":"behind_active_turn",)"
            R"("team_run_id":"r1","targets":[{"slot_id":"s2","role":"teammate",)"
            R"("queue_state":"behind_active_turn","pending_wake_count":1,"starting_child_count":0,)"
            R"("active_turn_id":"turn-3","suppressed_wake_count":0},{"slot_id":"s3",)"
            R"("role":"teammate","queue_state":"suppressed_by_pause","pending_wake_count":0,)"
            R"("starting_child_count":0,"suppressed_wake_count":4}]})");
}

}  // namespace
}  // namespace quroui::api_types
