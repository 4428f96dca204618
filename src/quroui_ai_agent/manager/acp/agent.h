// The ACP agent of one conversation: one agent process, its ACP connection,
// the session it runs the conversation's turns in, and everything the rest
// of the backend does with it (turns, permission answers, mode and option
// changes, cancel and kill).
//
//   auto started = co_await AcpAgentManager::create(params, skills, attach_sync);
//   if (!started) co_return std::unexpected(started.error());      // process already stopped
//   auto agent = started->manager;
//   co_spawn(ex, start_session_event_tracker(agent->core(), std::move(started->notifications)),
//   detached); agent->start_permission_handler(); if (saved_id) co_await
//   agent->restore_session_id(*saved_id); if (auto warm = co_await agent->warmup_session(); !warm)
//   { agent->kill(std::nullopt); ... } co_await agent->send_message({.content = "hello", .msg_id =
//   "m1"});
//
// Creating an agent starts its process, registers it in the agent process
// registry and completes the ACP handshake; it opens no session. The first
// session is opened by the warm-up (or the first turn): a fresh one, or the
// conversation's saved one resumed ("session/new" with a resume _meta, or
// "session/load"); a saved id the agent no longer knows, or cannot load, is
// replaced by a fresh session, and the next turn says that the agent starts
// without its earlier context. Every opening publishes
// the session's advertised state (models, modes, options, commands) as
// events and reconciles the session with what the user chose.
//
// Locks: the session-open lock is taken before the session lock; the
// session lock is never held across a request to the agent (only while
// state is read or applied, and while its changes are committed). Turns are
// not serialised here: the conversation layer runs one at a time.
//
// Stopping: `kill` never waits (it hands the process stop to a task of its
// own); `kill_and_wait` also waits for the process to be gone and for its
// session changes to be stored. Dropping the
// last handle closes the agent's pipes but sends no signal.
//
// Log events go to the target "quroui_ai_agent::manager::acp::agent".
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/agent_task.h"
#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/factory/acp_session_params.h"
#include "quroui_ai_agent/manager/acp/folder_starts.h"
#include "quroui_ai_agent/manager/acp/permission_router.h"
#include "quroui_ai_agent/manager/acp/prelude_hook.h"
#include "quroui_ai_agent/manager/acp/session_core.h"
#include "quroui_ai_agent/manager/acp/turn_outcome.h"
#include "quroui_ai_agent/protocol/acp/acp_protocol.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_common/types.h"

namespace quroui::ai_agent {

class CliAgentProcess;

inline constexpr std::string_view kAcpAgentTarget = "quroui_ai_agent::manager::acp::agent";

// Capacities of the channels an agent creates.
inline constexpr std::size_t kAcpNotificationCapacity = 256;

// The warning tip of the first turn after a stored session the agent could
// not resume was replaced by a fresh one.
inline constexpr std::string_view kMemoryLostNotice =
    "The agent could not resume its earlier session and starts again without its memory of "
    "the earlier turns. The conversation's history stays as it is.";
inline constexpr std::size_t kAcpPermissionCapacity = 32;

// The call id of the question whether a folder's Claude Code settings may
// be used.
inline constexpr std::string_view kProjectSettingsCallId = "claude-project-settings";

// Limits an agent works with; tests shorten them.
struct AcpAgentOptions {
  // The handshake and control-request limits of the connection (30 s each).
  acp::AcpProtocolOptions protocol;
  // How long an option change waits for the agent to report the new value,
  // and how often it looks.
  std::chrono::milliseconds config_confirmation_timeout{10'000};
  std::chrono::milliseconds config_poll_interval{50};
  // How long a failed handshake waits for the process's exit (and its last
  // stderr) to tell a crash from a connection failure.
  std::chrono::milliseconds startup_exit_grace{1'000};
  // The Gemini processes started per folder (see folder_starts.h): one
  // counter for every agent built from copies of these options.
  std::shared_ptr<FolderStartCounter> gemini_folder_starts = std::make_shared<FolderStartCounter>();
};

class AcpAgentManager;

// A created agent and the reader of its session/update copies, which the
// caller hands to the session event tracker (start_session_event_tracker)
// at once: the connection waits while that queue is full.
struct AcpAgentStart {
  std::shared_ptr<AcpAgentManager> manager;
  base::QueueReceiver<acp::SessionNotification> notifications;
};

class AcpAgentManager final : public IAgentTask,
                              public std::enable_shared_from_this<AcpAgentManager> {
 public:
  // Builds the agent of `params`:
  //  1. the initial mode (initial_mode_from_params); for the Codex agent
  //     (backend exactly "codex") its sandbox line is synced with that mode
  //     first (failures only logged);
  //  2. spawns `params.command` (CliAgentProcess::spawn_for_sdk) and
  //     registers the process (register_session_process, command preview
  //     "<program> <arg> ...");
  //  3. connects and performs "initialize", racing the process's exit:
  //     an agent that dies first fails with AcpError::StartupCrash (exit
  //     code or "signal:<n>", its last 64 stderr lines); a failed or timed
  //     out handshake fails with its AcpError;
  //  4. builds the session state (initial mode, the saved model or else the
  //     conversation's, the saved selections, start-up seeds) and hands the
  //     session-event channel's reader to `attach_sync`.
  // Any failure after the spawn stops the process (500 ms grace, then its
  // group is killed) and removes it from the registry before the error is
  // returned. Runs the agent's own tasks on the caller's executor.
  static base::Task<std::expected<AcpAgentStart, AgentError>> create(
      std::shared_ptr<const AcpSessionParams> params,
      std::shared_ptr<AcpSkillManager> skill_manager, SessionEventAttach attach_sync,
      AcpAgentOptions options = {});

  AcpAgentManager(const AcpAgentManager&) = delete;
  AcpAgentManager& operator=(const AcpAgentManager&) = delete;
  ~AcpAgentManager() override;

  // ------------------------------------------------------------ IAgentTask

  common::AgentType agent_type() const override { return common::AgentType::Acp; }
  const std::string& conversation_id() const override;
  const std::string& workspace() const override;
  std::int64_t last_activity_at() const override;
  std::optional<common::ConversationStatus> status() const override;
  // The process has exited, or the connection to it is closed (which
  // happens as the process ends, a moment before its exit is reaped).
  bool ended() const override;
  AgentRuntime::EventReceiver subscribe(base::Delivery delivery = base::Delivery::Lossy) override;

  // One turn: opens the session if needed, marks the agent running, lets
  // the prompt pipeline rewrite the text, sends `start`, one
  // "session/prompt" (no time limit), then exactly one of:
  //  - `finish` (completed or cancelled);
  //  - `tips` then `finish` (nothing visible, stderr quiet);
  //  - `error` classified from stderr (nothing visible, stderr names an
  //    error); the call still succeeds;
  //  - `error` of the failure when the session cannot be opened or the
  //    prompt fails; the AgentSendError is returned and the session keeps
  //    the turn's close reason; when the agent process ended, the error
  //    says how it ended. A prompt answered "session not found" drops the
  //    session (AcpSession::drop_unresumable_session), so the next turn
  //    opens a fresh one.
  // A fresh session's id is handed to storage once its first turn completed
  // (not cancelled), so that only a session the agent keeps is resumed.
  base::Task<std::expected<void, AgentSendError>> send_message(SendMessageData data) override;

  // Sends "session/cancel" for the open session (if any), answers every
  // pending permission question cancelled and records the close reason
  // Cancelled; the turn then ends with the agent's own `cancelled` answer.
  base::Task<std::expected<void, AgentError>> cancel() override;

  // Sends "session/cancel" when the session lock is free, starts stopping
  // the process in a task of its own (500 ms grace, then its group),
  // cancels pending permissions and ends the current turn at once:
  // `finish` for UserCancelTimeout, otherwise an `error` holding only the
  // kill sentence ("Agent killed: idle timeout", ...). Never waits.
  std::expected<void, AgentError> kill(std::optional<common::AgentKillReason> reason) override;

  // `kill`, except that the process stop is awaited: returns once the
  // process is gone (or its stop failed), at most about 5.5 s later, and
  // the session changes the sync still held (a model switch within its
  // pause) are written. Whoever writes the conversation's stored session
  // state after the kill thus writes last.
  base::Task<void> kill_and_wait(std::optional<common::AgentKillReason> reason);

  // ------------------------------------------------------- session opening

  // The id of an open session: reuses the open one, else opens a fresh one
  // or resumes the saved one (see the file comment). Serialised per agent:
  // two callers at once send one opening request between them.
  base::Task<std::expected<std::string, AgentError>> ensure_session_opened();
  // ensure_session_opened right after the build, with its log lines.
  base::Task<std::expected<void, AgentError>> warmup_session();
  // Stores the conversation's saved session id (not opened: the first use
  // resumes it); the change it queues is discarded, it is stored already.
  base::Task<void> restore_session_id(std::string session_id);
  // For a caller nobody watches (a scheduled run) about to prompt an agent
  // the app may have started: a question about the folder's Claude Code
  // settings that the warm-up left for the first turn is settled now as
  // for a conversation nobody can answer (the user's own settings, and the
  // turn says so), so that the turn never waits for it. Nothing when the
  // decision is made already, or while a session is being opened.
  base::Task<void> settle_project_settings_unattended();
  // Starts the permission router's task on the agent's executor. Call once.
  void start_permission_handler();

  // ------------------------------------------------- modes and options

  // Switches the session mode: normalised (normalize_requested_mode), checked
  // against the advertised modes (a full-access request the session does
  // not offer by that id takes its full-access mode, AcpSession::
  // selectable_mode), synced into the Codex sandbox line
  // (Codex only), sent as "session/set_mode" and, once accepted, recorded
  // and committed. Errors: BadRequest "mode must not be empty", "Mode '{}'
  // is not available for this ACP session", "No active session"; the
  // request's AcpError; Conflict "Active ACP session changed while applying
  // mode" when the session was replaced meanwhile.
  base::Task<std::expected<void, AgentError>> set_mode(std::string mode);

  // True when set_mode would accept `mode` as far as the session's
  // advertised modes go: it normalises to a mode the session offers, or
  // asks for full access and the session offers a mode that grants it.
  base::Task<bool> offers_mode(std::string mode);

  // For the agent of a team slot (its session was given the team MCP
  // server): why it cannot work in the team, from what it reported so far
  // (`team_slot_blocker` over its stderr tail and a mode it refused);
  // nothing for any other agent, or when it reported no problem.
  base::Task<std::optional<std::string>> team_slot_blocker();

  // The session's current mode, read under the session lock: the id the
  // agent advertised as current when it advertised modes; else the last
  // confirmed mode (normalised) when not empty; else "default" normalised.
  // `established`: the session has an id. Never fails.
  struct ModeState {
    std::string mode;
    bool established = false;
  };
  base::Task<ModeState> mode();

  // Changes one configuration option and answers once the agent reports
  // the new value (within 10 s; polled every 50 ms), with the option list
  // as it stood then and confirmation "observed". One change at a time per
  // agent: a second one meanwhile fails with Conflict "ACP config update is
  // already in progress"; the in-progress mark clears on every way out,
  // also when the call is abandoned.
  base::Task<std::expected<api_types::SetConfigOptionResponse, AgentError>>
  set_config_option_confirmed(std::string option_id, std::string value);

  // ------------------------------------------------ permissions and reads

  // The user's answer to a permission question: the option id taken from
  // `data` (confirmation_option_id) forwarded to the router.
  std::expected<void, AgentError> confirm(std::string_view call_id, const base::Json& data,
                                          bool always_allow);
  std::vector<common::Confirmation> get_confirmations() const;
  // The context usage last reported by the session, if any.
  base::Task<std::optional<acp::UsageUpdate>> get_usage();
  // The items of the commands the session advertised (empty when none).
  base::Task<std::vector<api_types::SlashCommandItem>> get_slash_commands();

  // ------------------------------------------------------------ the parts

  const AcpSessionParams& params() const { return *params_; }
  const std::shared_ptr<AcpSessionCore>& core() const { return core_; }
  AgentRuntime& runtime() { return runtime_; }
  const std::shared_ptr<acp::AcpProtocol>& protocol() const { return protocol_; }
  const std::shared_ptr<CliAgentProcess>& process() const { return process_; }
  const std::shared_ptr<PermissionRouter>& permission_router() const { return router_; }

  // Private: made by `create`.
  struct Parts;
  explicit AcpAgentManager(Parts parts);

 private:
  // Session opening (see ensure_session_opened).
  base::Task<std::expected<std::string, AgentError>> open_session_new();
  base::Task<std::expected<std::string, AgentError>> open_session_resume(std::string stored_id);
  base::Task<std::expected<std::string, AgentError>> open_session_resume_via_meta(
      std::string stored_id);
  base::Task<std::expected<std::string, AgentError>> finish_resume(std::string session_id);
  // A resume request (or the reconciliation after it) failed: a session the
  // agent does not know (answers_unknown_session), or one that never
  // completed a turn and that a still connected agent refused in any words,
  // is rebuilt; any other failure is returned.
  base::Task<std::expected<std::string, AgentError>> resume_failed(std::string stale_id,
                                                                   AcpError error);
  base::Task<std::expected<std::string, AgentError>> rebuild_after_session_not_found(
      std::string stale_id, AcpError error);
  // Forgets `stale_id` (AcpSession::drop_unresumable_session: the next
  // turn tells a stored session's loss) and opens a fresh session.
  base::Task<std::expected<std::string, AgentError>> replace_session(std::string stale_id);
  // For a Gemini agent: counts its process's start in its folder once (at
  // its first opening: the CLI's start-up cleanup has run by then) and
  // returns the folder's count. Called under the session-open lock.
  std::uint64_t count_folder_start();
  // Before the first prompt of `session_id`: when it is a fresh session and
  // another Gemini process of this server started in the folder since it
  // opened, that process may have deleted it; a fresh session replaces it
  // (it held no turn). The id to prompt.
  base::Task<std::expected<std::string, AgentError>> reopen_if_neighbour_started(
      std::string session_id);
  // Claude Code only: whether its sessions run with the folder's own
  // settings (hooks, MCP servers, permissions, environment). Decided once,
  // under the session-open lock, before the process's first opening: kept
  // when the folder's project files would do none of those things or the
  // user trusted the folder; the user's own settings only when the user
  // refused it, or when nobody can answer (`unattended`, normally
  // params().unattended; the conversation is then told at its next turn).
  // Otherwise the user is asked, through the conversation's confirmations,
  // and the answer kept for the folder; with `may_ask` false the decision
  // is then left open (false). A withdrawn question fails.
  base::Task<std::expected<bool, AgentError>> settle_project_settings(bool may_ask,
                                                                      bool unattended);
  // Whether the agent is Gemini CLI (see gemini_env.h).
  bool runs_gemini_cli() const;
  // A Gemini session is not opened where the environment file it would
  // read lies in a folder other users may change (see gemini_env_file).
  base::Task<std::expected<void, AgentError>> refuse_shared_gemini_env() const;
  // Whether the agent is claude-code-acp (see claude_project_settings.h).
  bool runs_claude_code() const;
  // `meta` of an opening request, with the project's settings kept out
  // when so decided.
  acp::Meta opening_meta(acp::Meta meta) const;

  // The session's advertised state as acp_model_info, acp_mode_info,
  // acp_config_option and available_commands events (each when held).
  base::Task<void> emit_snapshot_events();

  // The turn without its closing (see send_message).
  base::Task<std::expected<PromptOutcome, AcpSendFailure>> ensure_session_and_send(
      SendMessageData data);
  // The failure path of a turn: close reason, log, `error`; returns the
  // caller's error.
  base::Task<AgentSendError> fail_turn(AcpSendFailure failure);
  // The agent process's exit status: at once when it has exited; when only
  // its connection has ended, waiting up to 2 s for the exit; nothing while
  // it runs.
  base::Task<std::optional<runtime::ExitStatus>> ended_process_exit();
  // What a failed opening outside a turn (the warm-up) reports: for an
  // agent process that exited (not stopped on purpose), AcpError::
  // Disconnected with its exit code or signal and its stderr tail, as a
  // turn whose agent exited says; otherwise `error` itself.
  base::Task<AgentError> opening_failure(AgentError error);

  // Everything of a kill but the process stop: the cancel, the end of the
  // agent's input, the withdrawn questions and the end of the turn.
  void begin_kill(std::optional<common::AgentKillReason> reason);

  base::Task<std::expected<api_types::SetConfigOptionResponse, AgentError>>
  set_config_option_confirmed_inner(std::string option_id, std::string value);
  base::Task<std::expected<void, AgentError>> ensure_session_unchanged(
      const std::string& captured_id, std::string_view config_id);
  base::Task<std::expected<std::vector<api_types::AcpConfigOptionDto>, AgentError>>
  wait_for_observed_config_option(std::string config_id, std::string value);

  const std::shared_ptr<const AcpSessionParams> params_;
  const AcpAgentOptions options_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<AcpSkillManager> skill_manager_;
  const std::shared_ptr<CliAgentProcess> process_;
  const std::shared_ptr<acp::AcpProtocol> protocol_;
  const std::shared_ptr<AcpSessionCore> core_;
  const std::shared_ptr<PermissionRouter> router_;
  const PromptPipeline pipeline_;
  const PreludeSettings prelude_settings_;
  AgentRuntime runtime_;
  base::AsyncMutex session_open_lock_;
  // The folder a Gemini agent's starts are counted under (folder_key of the
  // workspace); empty for every other agent.
  const std::string counted_folder_;
  // Whether count_folder_start counted this process already.
  bool folder_start_counted_ = false;
  enum class ProjectSettings { kUndecided, kKept, kUserOnly };
  // Written under the session-open lock only.
  ProjectSettings project_settings_ = ProjectSettings::kUndecided;
  // Set once the agent is being stopped on purpose: a turn it cuts short
  // then keeps the stop's own ending rather than a process-exit error.
  std::atomic<bool> stopping_{false};
};

}  // namespace quroui::ai_agent
