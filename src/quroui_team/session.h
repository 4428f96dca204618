// The live runtime of one team: its roster, its team-run state machine, its
// projection, the host ports and the slot loops, and the one loop body that
// serves a slot (wake input, turn, settlement). The team service assembles,
// starts and stops it; this class holds the parts and the per-slot work.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/team.h"
#include "quroui_api_types/team_event.h"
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

class TeamSessionService;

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
  // The team service, held weakly: a run-time spawn takes a strong handle
  // for its own duration and hands one to its attach task.
  std::weak_ptr<TeamSessionService> service;
};

// The run role of a slot's stored role.
inline TeamRunTargetRole run_role_of(TeammateRole role) {
  return role == TeammateRole::Lead ? TeamRunTargetRole::Lead : TeamRunTargetRole::Teammate;
}

// A message the user writes to the team or to one slot.
struct UserTeamMessage {
  std::string content;
  std::optional<std::vector<std::string>> files;
};

// One delivery of an agent's message to one slot: the run carrying the
// slot's work, how the slot holds the message, whether its wake was
// recorded or held back.
struct AgentMessageQueueResult {
  std::string team_run_id;
  api_types::TeamSendMessageTargetQueueState target;
  api_types::TeamSendMessageDelivery delivery = api_types::TeamSendMessageDelivery::WakeRecorded;
};

// What the lead asks for when it spawns a teammate at run time.
struct SpawnAgentRequest {
  std::string name;
  // Absent or blank: the lead's backend.
  std::optional<std::string> agent_type;
  std::optional<std::string> custom_agent_id;
  // Absent or empty: the backend's default model.
  std::optional<std::string> model;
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

  // --- user operations (session_user_ops.cpp) ----------------------------------

  // The user's message to the lead (AgentNotFound "no lead agent in team"
  // without one; the role is lead whatever the record says) or to one slot
  // (its stored role): a user-message wake, the mailbox row from "user",
  // the user's bubble in the slot's conversation (notes stripped; a failure
  // only warns), the commit, the loop woken. A failed write aborts the
  // lease ("mailbox_write_failed"); a failed commit is answered, the row
  // staying stored and shown, nobody woken.
  base::Task<TeamResult<api_types::TeamRunAckResponse>> send_message(UserTeamMessage message);
  base::Task<TeamResult<api_types::TeamRunAckResponse>> send_message_to_agent(
      std::string slot_id, UserTeamMessage message);
  // The held run `team_run_id` starts cancelling, every slot's unread mail
  // is marked read, every running turn is asked to stop through the cancel
  // port (a refusal only warns) and recorded cancelled, then the
  // cancellation rule. A failed mailbox drain still stops the turns and
  // applies the rule, then answers its error. Open leases and starting
  // reservations settle later; the last of them ends the run.
  base::Task<TeamResult<void>> cancel_run(std::string team_run_id,
                                          std::optional<std::string> target_slot_id,
                                          std::optional<std::string> reason);
  // Stops one slot's turn of run `team_run_id`: a running one through the
  // port (a refusal is InvalidRequest with its text, nothing recorded),
  // then recorded cancelled; a starting one is marked for its loop. A
  // teammate's interruption is told to the lead; the lead's own cancelled
  // turn is followed by the completion rule, a starting one by the
  // cancellation rule.
  base::Task<TeamResult<void>> cancel_child_turn(std::string team_run_id, std::string slot_id,
                                                 std::optional<std::string> reason);
  // Pauses the slot inside the current run `team_run_id` in the run's two
  // locked sections with the cancel port between them. A refused cancel
  // fails with the port's text and pauses nothing, telling nobody. A run
  // gone between the sections leaves the gate alone, the lead still told.
  // A teammate whose running or starting turn was stopped is told to the
  // lead with `reason` (or the default sentence); nobody else is told.
  base::Task<TeamResult<void>> pause_slot_work(std::string team_run_id, std::string slot_id,
                                               std::optional<std::string> reason);

  // --- agent operations (session_agent_ops.cpp) ----------------------------------

  // One agent's message to one slot (the sender may be the target): a
  // run-scoped mcp_send_message wake of the target, the mailbox row, the
  // teammate bubble in the target's conversation (a failure only warns),
  // the commit, then the target's work read back and its loop woken. A
  // held-back wake writes and shows nothing. A target without a loop keeps
  // its pending wake and is marked unhealthy in the run. Missing slots are
  // AgentNotFound (target first) before anything is written.
  base::Task<TeamResult<AgentMessageQueueResult>> send_agent_message_from_agent(
      std::string from_slot_id, std::string to_slot_id, std::string content);
  // The lead asks a teammate to stop: the caller must be the lead, the
  // target not; a run-scoped mcp_shutdown_request wake of the target, the
  // shutdown request in its mailbox, the commit, the loop woken. Every
  // failure after the wake was taken aborts it (the commit's own excepted).
  base::Task<TeamResult<void>> shutdown_agent(std::string caller_slot_id,
                                              std::string target_slot_id,
                                              std::optional<std::string> reason);

  // The lead spawns a teammate (session_spawn.cpp). In order: the caller must be the lead
  // (AgentNotFound, LeaderOnly "spawn_agent"); the trimmed name must be non-blank and keep
  // something after normalize_name, and no slot's name may normalise the same (AgentNameTaken with
  // the trimmed name); the backend (`agent_type` trimmed, else that of the agent named by
  // `custom_agent_id`, judged by its own row, else the lead's) must be team-capable
  // (BackendNotAllowed, naming what can join); the model is the request's, else the catalogue's
  // default, else the lead's.
  // Only then the run-scoped spawn_welcome wake of the new slot is taken (the run manager's refusal
  // answered; a held-back wake is InvalidRequest "spawn welcome wake was suppressed"), so every
  // refusal before it leaves nothing behind. Then: the slot and its conversation stored (a failure
  // aborts the lease, "spawn_persistence_failed"), the roster ("team.agentSpawned"), the welcome
  // message from the caller (a failure removes the slot again through the service and aborts the
  // lease, "spawn_welcome_mailbox_write_failed"), the commit (a failure is
  // answered, the slot staying). Answers the stored slot at once; a
  // detached task attaches the agent, then starts the slot's loop for the
  // welcome. A failed attach tells the lead (below) and detaches the slot
  // from the run manager (TeamRunManager::detach_slot), so the run can end.
  base::Task<TeamResult<TeamAgent>> spawn_agent(std::string caller_slot_id,
                                                SpawnAgentRequest request);
  // The attach of a spawned slot failed: "Spawned teammate {slot} failed to
  // attach its runtime. Error: {error}" to the lead from the slot, then the
  // lead woken with spawn_attach_failure. No lead: AgentNotFound "lead".
  base::Task<TeamResult<void>> notify_leader_spawn_attach_failed(std::string slot_id,
                                                                 std::string error);

  // --- leader notices ------------------------------------------------------------

  // After a notice for the lead was written: a run-scoped wake of the lead
  // with `source`, committed and delivered. No active run: only the info
  // line "leader recovery message deferred because no active team run
  // exists", the mail staying unread; a held-back wake: nothing. No lead:
  // AgentNotFound "lead".
  base::Task<TeamResult<void>> wake_leader_after_recovery_message(std::string source_slot_id,
                                                                  TeamWakeSource source);
  // Writes "Agent {slot} was interrupted by the user." (or `notice`) to the
  // lead from the slot, type message, summary "Interrupted by user", then
  // wakes the lead as above with interrupted_notification (held back for a
  // lead that is idle in the run). No lead: nothing.
  base::Task<TeamResult<void>> notify_leader_child_interrupted(std::string slot_id,
                                                               std::optional<std::string> notice);

  // Logs "TeamSession stopping" and stops the team MCP server (its listeners
  // and open connections). The loops are the caller's.
  void stop();

 private:
  base::Task<void> run_event_loop(std::string slot_id, EventLoopHandles handles);
  // Asks the turn's conversation to stop through the cancel port (success
  // without a port).
  base::Task<AgentTurnResult<void>> ask_turn_to_stop(ActiveChildTurn turn);
  base::Task<TeamResult<api_types::TeamRunAckResponse>> deliver_user_message(
      std::string slot_id, TeamRunTargetRole role, std::string conversation_id,
      UserTeamMessage message, bool to_leader);

  TeamSessionParts parts_;
  std::atomic<bool> recovery_scanned_{false};
};

}  // namespace quroui::team
