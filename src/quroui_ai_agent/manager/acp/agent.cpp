// Creating an ACP agent, and its plain reads.

#include "quroui_ai_agent/manager/acp/agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/factory/gemini_env.h"
#include "quroui_ai_agent/manager/acp/agent_internal.h"
#include "quroui_ai_agent/manager/acp/codex_sandbox.h"
#include "quroui_ai_agent/manager/process_registry.h"
#include "quroui_ai_agent/protocol/acp/process_handshake.h"
#include "quroui_ai_agent/protocol/sanitize.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;

// How many stderr lines a start-up crash reports.
constexpr std::size_t kStartupCrashStderrLines = 64;

// "<program> <arg> <arg>": what the process registry shows of a command.
std::string registry_command_preview(const api_types::CommandSpec& spec) {
  std::string preview = spec.program;
  for (const auto& arg : spec.args) {
    preview += ' ';
    preview += arg;
  }
  return preview;
}

// A construction that failed after the spawn leaves nothing behind: the
// agent is stopped (a half-built agent nobody holds would otherwise run
// until the backend exits) and its registry entry removed.
base::Task<void> discard_started_agent(std::shared_ptr<CliAgentProcess> process,
                                       std::filesystem::path data_dir,
                                       std::string conversation_id) {
  // An agent that crashed may have left helpers behind in its group; with
  // its registry entry gone nothing would ever find them.
  auto stopping = process->stop_with_group(CliAgentProcess::kKillGrace);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    base::log::error(kAcpAgentTarget, "Failed to stop ACP agent after a failed start",
                     {{"conversation_id", conversation_id},
                      {"pid", process->pid()},
                      {"error", stopped.error().to_string()}});
  }
  auto removing = process_registry::unregister_agent_process(data_dir, process->pid());
  (void)co_await std::move(removing);
}

// The initial session state: the saved state as the last one observed;
// mode, model and recorded selections as desired, then the start-up
// preferences the recorded selections do not already settle.
AcpSession initial_session(const AcpSessionParams& params,
                           const std::optional<std::string>& initial_mode) {
  AcpSession session;
  const auto& persisted = params.persisted_state;
  // The saved state is what the agent last reported: it counts as current
  // until the session's own answer says otherwise.
  if (persisted) session.preload_persisted(*persisted);
  session.desired.mode = initial_mode;
  if (persisted && persisted->current_model_id) {
    session.desired.model = persisted->current_model_id;
  } else if (params.extra.current_model_id && !params.extra.current_model_id->empty()) {
    session.desired.model = params.extra.current_model_id;
  }
  ConfigSelections recorded = persisted ? persisted->config_selections : ConfigSelections{};
  session.desired.config = recorded;
  seed_startup_config_preferences(session, params, recorded);
  return session;
}

}  // namespace

base::Task<std::expected<AcpAgentStart, AgentError>> AcpAgentManager::create(
    std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpSkillManager> skill_manager,
    SessionEventAttach attach_sync, AcpAgentOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const AcpSessionParams& p = *params;

  const std::optional<std::string> initial_mode = initial_mode_from_params(p);
  if (p.agent.backend == "codex") {
    std::optional<std::string_view> mode;
    if (initial_mode) mode = *initial_mode;
    auto syncing = codex_sandbox::sync_for_agent(p.agent, mode);
    co_await std::move(syncing);
  }

  auto spawning = CliAgentProcess::spawn_for_sdk(p.command, p.data_dir);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  std::shared_ptr<CliAgentProcess> process = std::move(*spawned);

  auto registering = process_registry::register_session_process(
      p.data_dir, process, p.conversation_id, common::AgentType::Acp, p.agent.backend,
      registry_command_preview(p.command));
  auto registered = co_await std::move(registering);
  if (!registered) {
    auto discarding = discard_started_agent(process, p.data_dir, p.conversation_id);
    co_await std::move(discarding);
    co_return std::unexpected(std::move(registered.error()));
  }

  auto stdio = process->take_stdio();
  if (!stdio) {
    base::log::error(kAcpAgentTarget, "Failed to take stdio from CLI process",
                     {{"conversation_id", p.conversation_id}});
    auto discarding = discard_started_agent(process, p.data_dir, p.conversation_id);
    co_await std::move(discarding);
    co_return std::unexpected(AgentError::internal("Failed to take stdio from CLI process"));
  }

  auto [notification_tx, notification_rx] =
      base::bounded_queue<acp::SessionNotification>(kAcpNotificationCapacity);
  auto [permission_tx, permission_rx] =
      base::bounded_queue<acp::PermissionRequest>(kAcpPermissionCapacity);
  AgentRuntime runtime(p.conversation_id, p.workspace, AgentRuntime::kAcpEventCapacity);

  auto handshaking = handshake_with_process(
      process, std::move(*stdio),
      acp::AcpChannels{runtime, std::move(permission_tx), std::move(notification_tx)},
      options.protocol, options.startup_exit_grace);
  ProcessHandshake handshake = co_await std::move(handshaking);
  const std::optional<runtime::ExitStatus>& exit = handshake.exit_status;
  std::shared_ptr<acp::AcpProtocol> protocol = std::move(handshake.protocol);
  std::optional<AcpError>& connect_error = handshake.error;

  if (handshake.exited) {
    const std::string stderr_tail = process->peek_stderr_tail(kStartupCrashStderrLines);
    const DecodedExit decoded = decode_exit_status(exit);
    base::log::error(
        kAcpAgentTarget, "Agent process exited before ACP handshake completed",
        {{"conversation_id", p.conversation_id},
         {"exit_code",
          agent_log::optional_text(
              decoded.exit_code ? std::optional<std::string>(std::to_string(*decoded.exit_code))
                                : std::nullopt)},
         {"signal", agent_log::optional_text(decoded.signal)},
         {"stderr", redact_secrets(stderr_tail)}});
    auto discarding = discard_started_agent(process, p.data_dir, p.conversation_id);
    co_await std::move(discarding);
    co_return std::unexpected(
        AgentError::acp(AcpError::startup_crash(decoded.exit_code, decoded.signal, stderr_tail)));
  }
  if (!protocol) {
    base::log::error(
        kAcpAgentTarget, "Failed to establish ACP protocol connection",
        {{"conversation_id", p.conversation_id}, {"error", connect_error->to_string()}});
    auto discarding = discard_started_agent(process, p.data_dir, p.conversation_id);
    co_await std::move(discarding);
    co_return std::unexpected(AgentError::acp(std::move(*connect_error)));
  }

  auto router = std::make_shared<PermissionRouter>(std::move(permission_rx), p.team_mcp_trust());
  AcpSession session = initial_session(p, initial_mode);
  if (auto capabilities = protocol->agent_capabilities()) {
    session.apply_advertised_capabilities(std::move(*capabilities));
  }
  if (auto methods = protocol->auth_methods())
    session.apply_advertised_auth_methods(std::move(*methods));
  auto core = std::make_shared<AcpSessionCore>(std::move(session), protocol, p.agent,
                                               p.conversation_id, attach_sync);

  auto manager = std::make_shared<AcpAgentManager>(Parts{
      .params = std::move(params),
      .options = options,
      .executor = executor,
      .skill_manager = std::move(skill_manager),
      .process = std::move(process),
      .protocol = std::move(protocol),
      .core = std::move(core),
      .router = std::move(router),
      .runtime = std::move(runtime),
  });
  co_return AcpAgentStart{std::move(manager), std::move(notification_rx)};
}

AcpAgentManager::AcpAgentManager(Parts parts)
    : params_(std::move(parts.params)),
      options_(parts.options),
      executor_(std::move(parts.executor)),
      skill_manager_(std::move(parts.skill_manager)),
      process_(std::move(parts.process)),
      protocol_(std::move(parts.protocol)),
      core_(std::move(parts.core)),
      router_(std::move(parts.router)),
      pipeline_{{std::make_shared<SessionNewPreludeHook>()}},
      prelude_settings_(params_->prelude_settings()),
      runtime_(std::move(parts.runtime)),
      counted_folder_(runs_gemini_cli() && options_.gemini_folder_starts
                          ? folder_key(params_->workspace)
                          : std::string()) {}

AcpAgentManager::~AcpAgentManager() = default;

const std::string& AcpAgentManager::conversation_id() const { return params_->conversation_id; }

const std::string& AcpAgentManager::workspace() const { return params_->workspace; }

std::int64_t AcpAgentManager::last_activity_at() const { return runtime_.last_activity_at(); }

bool AcpAgentManager::ended() const {
  return process_->exit_status().has_value() || !core_->connection->ensure_connected();
}

std::optional<common::ConversationStatus> AcpAgentManager::status() const {
  return runtime_.status();
}

AgentRuntime::EventReceiver AcpAgentManager::subscribe(base::Delivery delivery) {
  return runtime_.subscribe(delivery);
}

void AcpAgentManager::start_permission_handler() {
  asio::co_spawn(executor_, PermissionRouter::start(router_, runtime_), asio::detached);
}

base::Task<void> AcpAgentManager::restore_session_id(std::string session_id) {
  auto session = co_await core_->session.write();
  session->set_session_id(std::move(session_id));
  // Stored already: the change must not be written back.
  (void)session->take_pending_events();
}

std::expected<void, AgentError> AcpAgentManager::confirm(std::string_view call_id,
                                                         const base::Json& data,
                                                         bool always_allow) {
  auto option_id = confirmation_option_id(data);
  if (!option_id) return std::unexpected(std::move(option_id.error()));
  return router_->confirm(call_id, std::move(*option_id), always_allow, params_->conversation_id);
}

std::vector<common::Confirmation> AcpAgentManager::get_confirmations() const {
  return router_->get_confirmations();
}

base::Task<std::optional<acp::UsageUpdate>> AcpAgentManager::get_usage() {
  auto session = co_await core_->session.read();
  co_return session->advertised.context_usage;
}

base::Task<std::vector<api_types::SlashCommandItem>> AcpAgentManager::get_slash_commands() {
  auto session = co_await core_->session.read();
  if (!session->advertised.commands) co_return std::vector<api_types::SlashCommandItem>{};
  co_return slash_command_items(*session->advertised.commands);
}

}  // namespace quroui::ai_agent
