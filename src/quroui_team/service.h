// The team service: the one object behind the team routes. It creates,
// lists, reads, renames and removes teams, changes their members, keeps the
// registry of live team sessions (start, stop, session mode) and builds the
// client records. Every change of a team's stored agent list holds the
// team's agent-write lock from the read of the row to the last live step,
// so an add, a removal, a rename and a team removal of one team never lose
// each other's change. Log target `quroui_team::service`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_api_types/team.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_team/agent_icons.h"
#include "quroui_team/agent_store.h"
#include "quroui_team/error.h"
#include "quroui_team/mcp_server.h"
#include "quroui_team/ports.h"
#include "quroui_team/projection.h"
#include "quroui_team/provisioner.h"
#include "quroui_team/session.h"
#include "quroui_team/slow_monitor.h"

namespace quroui::team {

struct TeamServiceDeps {
  std::shared_ptr<db::ITeamRepository> teams;
  std::shared_ptr<db::IAgentMetadataRepository> catalogue;
  std::shared_ptr<TeamConversationProvisioningPort> provisioning;
  std::shared_ptr<TeamProjectionMessageStore> projection_store;
  std::shared_ptr<TeamConversationLookupPort> lookup;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  std::shared_ptr<TeamAgentProcessPort> processes;
  std::shared_ptr<AgentTurnExecutionPort> turns;
  std::shared_ptr<AgentTurnCancellationPort> cancels;
  // The executable the agents start as their team MCP stdio bridge.
  std::string binary_path;
  // Where the sessions' slot loops run.
  boost::asio::any_io_executor executor;
  // The team tools behind every session's MCP server; none: an empty list.
  std::shared_ptr<mcp::ITeamMcpTools> tools;
  // The providers' model ids of the model listing; none: no ids, and every
  // catalogue row answers its own models.
  std::shared_ptr<TeamProviderModelsPort> provider_models;
  // How long a team removal waits for its agents to stop, all together.
  std::chrono::milliseconds agent_stop_limit{3000};
  // The slow-turn monitor's period and clock (slow_monitor.h); tests give
  // their own.
  std::chrono::milliseconds slow_monitor_period = kSlowMonitorPeriod;
  TeamRunManager::Clock slow_monitor_clock;
};

// A live team session as the registry holds it.
struct SessionEntry {
  std::shared_ptr<TeamSession> session;
  // Aborts the session's slow-turn monitor; empty for a service without an
  // executor, which runs no monitor.
  std::optional<std::function<void()>> slow_monitor_abort;
};

class TeamSessionService : public std::enable_shared_from_this<TeamSessionService> {
 public:
  static std::shared_ptr<TeamSessionService> create(TeamServiceDeps deps);

  // --- teams -------------------------------------------------------------------

  // The user's teams, oldest first; a team whose agent list does not read or
  // whose record cannot be built is left out with a warn line.
  base::Task<TeamResult<std::vector<api_types::TeamResponse>>> list_teams(std::string user_id);
  base::Task<TeamResult<api_types::TeamResponse>> get_team(std::string user_id,
                                                           std::string team_id);
  // Refuses an empty agent list ("at least one agent is required") before
  // the workspace; provisions one conversation per agent, stores the row
  // (shared, agents version "1.0.1", no session mode, created_at =
  // updated_at), announces it and starts the session sparing the lead's
  // agent (a failed start only warns). A failure before the row is stored
  // undoes what was provisioned.
  base::Task<TeamResult<api_types::TeamResponse>> create_team(std::string user_id,
                                                              api_types::CreateTeamRequest request);
  base::Task<TeamResult<void>> rename_team(std::string user_id, std::string team_id,
                                           std::string name);
  // Stops the session, stops every agent (together, within
  // `agent_stop_limit`), deletes the conversations, then the row with its
  // mailbox and tasks in one transaction.
  base::Task<TeamResult<void>> remove_team(std::string user_id, std::string team_id);

  // --- agents ------------------------------------------------------------------

  // The stored half (agent_store.h), then with a live session: the roster
  // ("team.agentSpawned"), the slot's MCP configuration and a restarted
  // agent, its event loop.
  base::Task<TeamResult<api_types::TeamAgentResponse>> add_agent(
      std::string user_id, std::string team_id, api_types::AddAgentRequest request);
  // The stored half, then with a live session: the loop stopped, the roster
  // entry removed ("team.agentRemoved"), the token revoked, the agent
  // stopped.
  base::Task<TeamResult<void>> remove_agent(std::string user_id, std::string team_id,
                                            std::string slot_id);
  // The stored half, then the roster's rename ("team.agentRenamed") with a
  // live session; a roster failure is ignored.
  base::Task<TeamResult<void>> rename_agent(std::string user_id, std::string team_id,
                                            std::string slot_id, std::string name);

  // --- sessions ----------------------------------------------------------------

  // Forbidden for another user's team; otherwise ensure_session_inner.
  base::Task<TeamResult<void>> ensure_session(std::string user_id, std::string team_id);
  // Starts the team's session unless one is registered: the MCP server,
  // every slot's configuration rewritten and its agent restarted (the
  // lead's only rewritten when `skip_leader`), the slot loops, the entry,
  // the recovery scan. Phases go out as "team.mcpStatus".
  base::Task<TeamResult<void>> ensure_session_inner(std::string team_id, bool skip_leader);
  // Owner-checked stop.
  base::Task<TeamResult<void>> stop_session(std::string user_id, std::string team_id);
  // Takes the entry out, then shuts the loops down and stops the session
  // (its MCP server and open connections). Nothing for a team without one.
  void stop_session_unchecked(const std::string& team_id);
  // Every slot: the running agent switched (a refusal warns), the seed
  // stored in the conversation (session_mode and the ACP runtime mode; a
  // failure warns). Only the owner check fails the call.
  base::Task<TeamResult<void>> set_session_mode(std::string user_id, std::string team_id,
                                                std::string mode);

  std::shared_ptr<TeamSession> live_session(const std::string& team_id) const;
  // The live session's roster; none without a live session.
  std::shared_ptr<TeammateManager> get_session_scheduler(const std::string& team_id) const;
  // Starts the loop of a slot added to the live session ("agent event loop
  // registered"); nothing without a live session or when the slot has one.
  void register_event_loop(const std::string& team_id, const std::string& slot_id);
  // Hands a just-reserved wake to the live session's slot loop; without a
  // live session only a warn line, the wake staying where the run put it.
  void notify_reserved_wake_for_team_work(const std::string& team_id, const std::string& slot_id,
                                          TeamRunTargetRole role, TeamWakeSource source);
  std::optional<std::string> get_session_user_id(const std::string& team_id) const;
  // The session's slow-turn monitor, first pass at once, then once a
  // period; its abort. None without an executor.
  std::optional<std::function<void()>> spawn_slow_monitor(
      const std::shared_ptr<TeamSession>& session);
  // After a slot's agent was attached: when the agent reported that it
  // cannot work in the team (its MCP servers disabled, a mode refused), the
  // slot is published as "degraded" on team.mcpStatus with that reason (a
  // WARN line too), since its agent runs without the team server.
  base::Task<void> report_slot_blocker(std::string team_id, std::string slot_id,
                                       std::string conversation_id);

  // --- user operations on a running team -----------------------------------------
  //
  // Each: the owner check, the session started when it is not running
  // (its error answered), the live session (SessionNotFound without one),
  // then the session's own operation (session.h).

  base::Task<TeamResult<api_types::TeamRunAckResponse>> send_message(std::string user_id,
                                                                     std::string team_id,
                                                                     UserTeamMessage message);
  base::Task<TeamResult<api_types::TeamRunAckResponse>> send_message_to_agent(
      std::string user_id, std::string team_id, std::string slot_id, UserTeamMessage message);
  base::Task<TeamResult<void>> cancel_run(std::string user_id, std::string team_id,
                                          std::string team_run_id,
                                          std::optional<std::string> target_slot_id,
                                          std::optional<std::string> reason);
  base::Task<TeamResult<void>> cancel_child_turn(std::string user_id, std::string team_id,
                                                 std::string team_run_id, std::string slot_id,
                                                 std::optional<std::string> reason);
  base::Task<TeamResult<void>> pause_slot_work(std::string user_id, std::string team_id,
                                               std::string team_run_id, std::string slot_id,
                                               std::optional<std::string> reason);
  // The leader notices of the live session; SessionNotFound without one.
  base::Task<TeamResult<void>> wake_leader_after_recovery_message(std::string team_id,
                                                                  std::string source_slot_id,
                                                                  TeamWakeSource source);
  base::Task<TeamResult<void>> notify_leader_child_interrupted(std::string team_id,
                                                               std::string slot_id,
                                                               std::optional<std::string> notice);
  // --- agent operations of the team tools ------------------------------------------

  // SessionNotFound without a live session, InvalidRequest "no active team
  // run for run-scoped wake" when it holds no accepted or running run.
  base::Task<TeamResult<void>> require_active_team_run_for_team_work(std::string team_id);
  // The live session's operations of session.h; SessionNotFound without one.
  base::Task<TeamResult<AgentMessageQueueResult>> send_agent_message_from_agent(
      std::string team_id, std::string from_slot_id, std::string to_slot_id, std::string content);
  base::Task<TeamResult<void>> shutdown_agent_in_session(std::string team_id,
                                                         std::string caller_slot_id,
                                                         std::string target_slot_id,
                                                         std::optional<std::string> reason);

  // The lead's run-time spawn: the live session's TeamSession::spawn_agent
  // (SessionNotFound without one). The session takes the welcome wake.
  base::Task<TeamResult<TeamAgent>> spawn_agent_in_session(std::string team_id,
                                                           std::string caller_slot_id,
                                                           SpawnAgentRequest request);
  // The stored half of a spawn under the team's agent-write lock
  // (TeamAgentStore::persist_spawned_agent_held): the slot's conversation,
  // then the grown list; a list that cannot be stored deletes that
  // conversation again.
  base::Task<TeamResult<TeamAgent>> persist_spawned_agent(PersistSpawnedAgentRequest request);
  // Points a spawned slot's agent at the session's endpoint: its
  // configuration written, its agent killed and warmed up anew
  // (TeamAgentProvisioner::attach_agent_process).
  base::Task<TeamResult<void>> attach_spawned_agent_runtime(std::string user_id, TeamAgent agent,
                                                            api_types::TeamMcpStdioConfig config);
  // The live session's notice of a failed attach (session.h);
  // SessionNotFound without one.
  base::Task<TeamResult<void>> notify_leader_spawn_attach_failed(std::string team_id,
                                                                 std::string slot_id,
                                                                 std::string error);
  const std::shared_ptr<db::IAgentMetadataRepository>& catalogue() const { return deps_.catalogue; }

  // team_list_models from the agent catalogue and the providers' model ids
  // (mcp/team_tools.h), the built-in answer when the catalogue cannot be
  // read. Never fails.
  base::Task<base::Json> list_models_from_db(std::optional<std::string> agent_type);
  // The providers' model ids through `provider_models`; empty without the
  // port or when it fails (a warn line).
  base::Task<std::vector<std::string>> collect_provider_models();

  base::Task<TeamResult<Team>> load_owned_team(std::string user_id, std::string team_id);

  // The team binding and owner of a conversation (ports.h); none when the
  // conversation does not exist. A service without a lookup port finds
  // none.
  base::Task<TeamResult<std::optional<TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id);

  // InvalidRequest "This conversation already belongs to a team. Cannot
  // create another team from here." when the conversation is a slot of a
  // team that still exists: a conversation is a slot of one team at most.
  base::Task<TeamResult<void>> refuse_slot_of_live_team(std::string conversation_id);

  // --- client records ----------------------------------------------------------

  base::Task<TeamResult<api_types::TeamResponse>> build_team_response(Team team);
  base::Task<TeamResult<api_types::TeamAgentResponse>> build_agent_response(TeamAgent agent);

  explicit TeamSessionService(TeamServiceDeps deps);

 private:
  // The catalogue's icons; none without a catalogue.
  base::Task<TeamResult<AgentIcons>> load_agent_icons();
  api_types::TeamAgentResponse agent_response(TeamAgent agent, const AgentIcons& icons) const;
  api_types::TeamResponse team_response(Team team, const AgentIcons& icons) const;
  base::Task<TeamResult<std::shared_ptr<TeamSession>>> start_session(Team team, bool skip_leader);
  // Why the member's agent can never start, when its custom agent was
  // deleted since the member was made: the deletion and what to do about
  // it. None otherwise, or when the catalogue cannot be read.
  base::Task<std::optional<std::string>> deleted_agent_reason(const TeamAgent& agent) const;
  void spawn_event_loops(const std::shared_ptr<TeamSession>& session,
                         const std::vector<TeamAgent>& agents);
  TeamAgentProvisioner provisioner() const { return TeamAgentProvisioner(deps_.provisioning); }
  std::shared_ptr<base::AsyncMutex> start_lock(const std::string& team_id);
  // The owner check, the session started, the live session.
  base::Task<TeamResult<std::shared_ptr<TeamSession>>> running_session(std::string user_id,
                                                                       std::string team_id);

  TeamServiceDeps deps_;
  std::shared_ptr<TeamAgentWriteLocks> write_locks_ = std::make_shared<TeamAgentWriteLocks>();
  TeamAgentStore store_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, SessionEntry, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> start_locks_;
  // Held by a creation that adopts existing conversations from its check
  // that none of them is a slot of a live team to the stored team row, so
  // that two creations never both adopt one conversation.
  base::AsyncMutex adoption_lock_;
};

}  // namespace quroui::team
