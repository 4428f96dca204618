// The live runtime of one team: its roster, its team-run state machine, its
// projection, the host ports and the slot loops, and the one loop body that
// serves a slot (wake input, turn, settlement). The team service assembles,
// starts and stops it; this class holds the parts and the per-slot work.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_team/event_loop_registry.h"
#include "quroui_team/ports.h"
#include "quroui_team/projection.h"
#include "quroui_team/roster.h"
#include "quroui_team/team_run.h"
#include "quroui_team/wake_input.h"

namespace quroui::team {

struct TeamSessionParts {
  std::string team_id;
  std::string team_name;
  std::string user_id;  // the team owner: every turn runs for them
  std::shared_ptr<TeammateManager> roster;
  std::shared_ptr<TeamRunManager> runs;
  std::shared_ptr<TeamMessageProjection> projection;
  std::shared_ptr<AgentTurnExecutionPort> turns;
  std::shared_ptr<AgentTurnCancellationPort> cancels;
  std::shared_ptr<EventLoopRegistry> loops;
  // The team service's agent catalogue, held weakly: the session never
  // keeps its service alive.
  std::weak_ptr<db::IAgentMetadataRepository> catalogue;
};

// What a run turn hands to its settlement.
struct SlotTurnResult {
  std::optional<std::string> team_run_id;
  std::optional<std::string> turn_id;  // only when the port answered an outcome
  bool succeeded = false;
};

class TeamSession : public std::enable_shared_from_this<TeamSession> {
 public:
  explicit TeamSession(TeamSessionParts parts) : parts_(std::move(parts)) {}

  const TeamSessionParts& parts() const { return parts_; }

  // Starts the slot's loop (once per slot).
  bool spawn_event_loop(const std::string& slot_id);
  // A wake was reserved (and committed) for the slot: its loop runs.
  void notify_reserved_wake_for_team_work(const std::string& slot_id, TeamRunTargetRole role,
                                          TeamWakeSource source);

  base::Task<TeamResult<std::optional<WakeInput>>> compute_wake_input(std::string slot_id);
  // Shows the teammates' unread rows in the slot's conversation (never the
  // user's or idle notices); a failed projection is logged and skipped.
  base::Task<void> mirror_unread_to_conversation(std::string slot_id, WakeInput input);
  // One turn of the slot; none when no turn was run and nothing is to be
  // settled.
  base::Task<std::optional<SlotTurnResult>> execute_turn(std::string slot_id, WakeInput input);
  base::Task<void> finalize_turn(std::string slot_id, SlotTurnResult result, WakeInput input);

 private:
  base::Task<void> run_event_loop(std::string slot_id, EventLoopHandles handles);

  TeamSessionParts parts_;
};

}  // namespace quroui::team
