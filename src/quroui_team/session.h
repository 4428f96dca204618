// The live runtime of one team: its roster, its team-run state machine, its
// projection, the host ports and the slot loops, and the one loop body that
// serves a slot (wake input, turn, settlement). The team service assembles,
// starts and stops it; this class holds the parts and the per-slot work.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_api_types/team_mcp.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_team/event_loop_registry.h"
#include "quroui_team/mcp_server.h"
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
  // The session's team MCP server; none in a session run without one (the
  // slots then get configurations without a port or token).
  std::shared_ptr<mcp::TeamMcpServer> mcp_server;
  // The executable the agents start as their stdio bridge.
  std::string binary_path;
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

  // How the slot's agent reaches the session's team MCP server: the TCP
  // port and the slot's own token (issued now when it has none; empty when
  // the random source fails, which no connection then matches).
  api_types::TeamMcpStdioConfig mcp_stdio_config(const std::string& slot_id) const;

  // The first call of the session's life scans the slots' unread mail (rows
  // a slot sent itself do not count) and hands the backlog to the run
  // manager's recovery; the slots that got a wake are woken. Later calls
  // only log. A failed mailbox read ends the scan with its error.
  base::Task<TeamResult<void>> try_start_recovery_drain(std::string reason);

  // Logs "TeamSession stopping" and stops the team MCP server (its listeners
  // and open connections). The loops are the caller's.
  void stop();

 private:
  base::Task<void> run_event_loop(std::string slot_id, EventLoopHandles handles);

  TeamSessionParts parts_;
  std::atomic<bool> recovery_scanned_{false};
};

}  // namespace quroui::team
