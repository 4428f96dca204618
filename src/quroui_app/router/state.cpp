#include "quroui_app/router/state.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <mutex>

#include "quroui_app/env_setting.h"
#include "quroui_app/router/team_agent_processes.h"
#include "quroui_app/router/team_conversation_adapters.h"
#include "quroui_app/router/team_provider_models.h"
#include "quroui_auth/extract.h"
#include "quroui_common/crypto.h"
#include "quroui_db/repository/agent_usage.h"
#include "quroui_db/repository/client_preference_repository.h"
#include "quroui_db/repository/cron_repository.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_db/repository/oauth_token_repository.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_db/repository/remote_agent_repository.h"
#include "quroui_db/repository/settings_repository.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_extension/discovery.h"
#include "quroui_file/known_workspaces.h"
#include "quroui_file/libgit2.h"
#include "quroui_file/snapshot_service.h"
#include "quroui_file/watch_service.h"
#include "quroui_mcp/adapters.h"
#include "quroui_runtime/libarchive.h"
#include "quroui_system/bedrock_models.h"
#include "quroui_system/model_fetch.h"
#include "quroui_system/provider.h"
#include "quroui_team/mcp/team_tools.h"

namespace quroui::app::router {
namespace {

constexpr std::string_view kStateTarget = "quroui_app::router::state";
constexpr std::string_view kBuildTarget = "quroui_app::router::module_states";

// The time limit of each model-discovery request: kModelFetchTimeout, or
// QUROUI_MODEL_FETCH_TIMEOUT_MS.
std::chrono::milliseconds model_fetch_timeout() {
  return positive_ms_from_env("QUROUI_MODEL_FETCH_TIMEOUT_MS").value_or(system::kModelFetchTimeout);
}

// How long a timed run may wait for its conversation, and for the end of
// the turn it started: QUROUI_CRON_WAIT_LIMIT_MS and
// QUROUI_CRON_TURN_LIMIT_MS, else the scheduled jobs' own hour each.
std::optional<std::chrono::milliseconds> cron_wait_limit() {
  return positive_ms_from_env("QUROUI_CRON_WAIT_LIMIT_MS");
}
std::optional<std::chrono::milliseconds> cron_turn_limit() {
  return positive_ms_from_env("QUROUI_CRON_TURN_LIMIT_MS");
}

}  // namespace

std::string RouterBuildError::to_string() const { return fmt::format("{}: {}", stage_, message_); }

std::string RouterBuildError::debug_string() const {
  return fmt::format("RouterBuildError {{ stage: {:?}, message: {:?}, source: {} }}", stage_,
                     message_, source_ ? fmt::format("Some({:?})", *source_) : "None");
}

namespace detail {
void log_phase(std::chrono::steady_clock::time_point start, std::string_view phase, bool done) {
  base::log::info(
      kStateTarget,
      done ? "startup: module state phase completed" : "startup: module state phase started",
      {{"elapsed_ms", base::log::elapsed_ms(start)}, {"phase", std::string(phase)}});
}
}  // namespace detail

system::SystemRouterState build_system_state(const AppServices& services) {
  system::SystemRouterState state;
  const auto key = common::derive_encryption_key(services.jwt_secret);
  // Only the desktop host's own loopback client may read stored secrets
  // back; a remote browser gets them masked.
  state.settings_service = std::make_shared<const system::SettingsService>(
      std::make_shared<db::SqliteSettingsRepository>(services.database));
  state.client_pref_service = std::make_shared<const system::ClientPrefService>(
      std::make_shared<db::SqliteClientPreferenceRepository>(services.database), key,
      services.local);
  auto providers = std::make_shared<db::SqliteProviderRepository>(services.database);
  state.provider_service =
      std::make_shared<system::ProviderService>(providers, key, services.local);
  state.model_fetch_service = std::make_shared<system::ModelFetchService>(
      providers, state.shared_client, key, model_fetch_timeout());
  // Bedrock's model list comes from its AWS control plane, not from an
  // HTTP list endpoint of the provider.
  state.model_fetch_service->set_bedrock_lister(system::list_bedrock_models_for_discovery);
  state.version_service = system::VersionCheckService(state.shared_client, services.app_version);
  state.event_broadcaster = services.event_bus;
  return state;
}

system::ConnectionTestRouterState build_connection_test_state() {
  return system::ConnectionTestRouterState{system::ConnectionTestService()};
}

std::expected<file::FileRouterState, RouterBuildError> build_file_state(
    const AppServices& services) {
  file::Roots roots = file::default_allowed_roots(services.work_dir);
  std::shared_ptr<const file::IKnownWorkspaces> known;
  if (services.conversation_repo) {
    known = std::make_shared<file::ConversationWorkspaces>(services.conversation_repo);
  }
  file::FileServiceOptions options;
  options.allowed_roots = roots;
  options.events = services.event_bus;
  options.images = file::RemoteImageOptions::from_env();
  options.known_workspaces = known;
  auto file_service = std::make_shared<file::FileService>(std::move(options));
  auto watch_service = file::FileWatchService::create(file::FileWatchOptions{
      .broadcaster = services.event_bus,
      .allowed_roots = roots,
      .known_workspaces = known,
      .clock = {},
  });
  if (!watch_service) {
    return std::unexpected(
        RouterBuildError("router.file_watch", "failed to initialize file watch service")
            .with_source(watch_service.error().to_string()));
  }
  // The snapshots and the workspace zips open libgit2 and libarchive on
  // first use; a missing one fails the start here, as it did when they were
  // linked.
  for (auto loaded : {file::load_libgit2(), runtime::load_libarchive()}) {
    if (!loaded) {
      return std::unexpected(
          RouterBuildError("router.file_libraries", "failed to load a library the file routes use")
              .with_source(loaded.error()));
    }
  }
  auto snapshots = std::make_shared<file::SnapshotService>(
      file::SnapshotServiceOptions{.allowed_roots = roots, .known_workspaces = std::move(known)});
  return file::FileRouterState{std::move(roots), std::move(file_service), std::move(*watch_service),
                               std::move(snapshots), file::BrowseRoots()};
}

cron::CronRouterState build_cron_state(const AppServices& services,
                                       boost::asio::any_io_executor executor) {
  auto cron_repo = std::make_shared<db::SqliteCronRepository>(services.database);
  std::shared_ptr<conversation::SkillResolver> skills;
  std::shared_ptr<conversation::RowPurge> purge;
  std::shared_ptr<conversation::AgentOptionsMemory> options;
  if (services.conversation_service) {
    skills = services.conversation_service->skill_resolver();
    purge = services.conversation_service->row_purge();
    options = services.conversation_service->options_memory();
  }
  conversation::ConversationService jobs_conversations =
      build_conversation_service(ConversationServiceInputs{
          .work_dir = services.work_dir,
          .database = services.database,
          .event_bus = services.event_bus,
          .skill_resolver = std::move(skills),
          .task_manager = services.task_manager,
          .runtime_state = services.runtime_state,
          .conversation_repo = services.conversation_repo,
          .delete_hook = nullptr,
          .row_purge = std::move(purge),
          .options_memory = std::move(options),
      });
  auto job_executor = std::make_shared<cron::JobExecutor>(cron::JobExecutor::Deps{
      .task_manager = services.task_manager,
      .conversation_repo = services.conversation_repo,
      .conversation_service =
          std::make_shared<const conversation::ConversationService>(jobs_conversations),
      .workspace_root = services.work_dir,
      .data_dir = services.data_dir,
      .broadcaster = services.event_bus,
      .agent_registry = services.agent_registry,
  });
  if (auto limit = cron_turn_limit()) job_executor->set_turn_limit(*limit);
  // The slot lets the scheduler exist before the service its callback
  // calls; the mutex is held only to copy the handle.
  struct CronServiceSlot {
    std::mutex mu;
    std::weak_ptr<cron::CronService> service;
  };
  auto slot = std::make_shared<CronServiceSlot>();
  auto tick = [slot, executor](std::string job_id) {
    std::shared_ptr<cron::CronService> service;
    {
      std::lock_guard lock(slot->mu);
      service = slot->service.lock();
    }
    if (!service) return;
    boost::asio::co_spawn(executor, service->tick(std::move(job_id)), boost::asio::detached);
  };
  auto scheduler = std::make_shared<cron::CronScheduler>(executor, std::move(tick));
  auto service = std::make_shared<cron::CronService>(
      std::move(cron_repo), std::move(scheduler), std::move(job_executor),
      cron::CronEventEmitter(services.event_bus), services.data_dir);
  if (auto limit = cron_wait_limit()) service->set_wait_limit(*limit);
  {
    std::lock_guard lock(slot->mu);
    slot->service = service;
  }
  return cron::CronRouterState{std::move(jobs_conversations), std::move(service)};
}

conversation::ConversationRouterState build_conversation_state(
    const AppServices& services, std::shared_ptr<conversation::ICronService> cron_service,
    std::shared_ptr<common::OnConversationDelete> cron_delete_hook,
    std::shared_ptr<conversation::AssistantRuleDispatcher> assistant_dispatcher) {
  conversation::ConversationService service = *services.conversation_service;
  if (assistant_dispatcher) service.with_assistant_dispatcher(std::move(assistant_dispatcher));
  if (cron_service) {
    // The scheduled-jobs hook runs after the task manager's: the agent
    // stops before its jobs go.
    if (cron_delete_hook) service.with_delete_hook(std::move(cron_delete_hook));
    service.with_cron_service(std::move(cron_service));
  }
  return conversation::ConversationRouterState{std::move(service), services.task_manager};
}

ai_agent::RemoteAgentRouterState build_remote_agent_state(const AppServices& services) {
  return ai_agent::RemoteAgentRouterState{std::make_shared<ai_agent::RemoteAgentService>(
      std::make_shared<db::SqliteRemoteAgentRepository>(services.database),
      common::derive_encryption_key(services.jwt_secret))};
}

mcp::McpRouterState build_mcp_state(const AppServices& services) {
  auto repo = std::make_shared<db::SqliteMcpServerRepository>(services.database);
  return mcp::McpRouterState{
      mcp::McpConfigService(repo), mcp::McpSyncService(repo, mcp::default_adapters(repo)),
      mcp::McpConnectionTestService(services.event_bus),
      services.mcp_oauth
          ? *services.mcp_oauth
          : mcp::McpOAuthService(std::make_shared<db::SqliteOAuthTokenRepository>(services.database),
                                 base::http::Client(base::http::ClientOptions{}),
                                 common::derive_encryption_key(services.jwt_secret))};
}

std::shared_ptr<ai_agent::AgentService> build_agent_service(const AppServices& services) {
  return ai_agent::AgentService::make(
      services.agent_registry, services.event_bus,
      std::make_shared<db::SqliteProviderRepository>(services.database),
      common::derive_encryption_key(services.jwt_secret), services.data_dir,
      std::make_shared<db::AgentUsageQuery>(services.database));
}

namespace {

// The scan, the activation hooks and the contributions, holding the
// registry's lock that start-up took for it.
base::Task<void> discover_extensions(extension::ExtensionRegistry registry,
                                     extension::ExtensionRegistry::InitializationLock lock,
                                     std::vector<extension::ScanPath> scan_paths) {
  const auto start = std::chrono::steady_clock::now();
  auto initialized =
      co_await registry.finish_initialization(std::move(lock), std::move(scan_paths));
  if (!initialized) {
    base::log::warn(kBuildTarget, "extension registry initialize failed",
                    {{"code", "BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY"},
                     {"stage", "extension.registry.initialize"},
                     {"error", initialized.error().message()}});
  }
  base::log::info(kBuildTarget, "startup: extension registry initialized",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
}

}  // namespace

base::Task<extension::ExtensionRouterState> build_extension_state(const AppServices& services) {
  const auto start = std::chrono::steady_clock::now();
  auto store = services.extension_states;
  if (!store) {
    store = std::make_shared<extension::ExtensionStateStore>(
        extension::resolve_state_file_path(services.data_dir));
  }
  extension::ExtensionRegistry registry(store, services.event_bus, services.app_version);
  base::log::info(kBuildTarget, "startup: extension states built",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  auto scan_paths = extension::resolve_scan_paths_for_data_dir(services.data_dir);
  // Discovery runs after the first answers; every reader of the registry
  // (the extension and hub routes, the chat plugins' contributions) waits
  // for it from here on, through the lock it holds.
  auto lock = co_await registry.begin_initialization();
  services.deferred_startup->spawn(
      co_await boost::asio::this_coro::executor, "extension discovery",
      discover_extensions(registry, std::move(lock), std::move(scan_paths)));
  co_return extension::ExtensionRouterState{std::move(registry), services.local};
}

extension::HubRouterState build_hub_state(const AppServices& services,
                                          const extension::ExtensionRegistry& registry) {
  const auto install_dir = extension::resolve_install_target_dir_for_data_dir(services.data_dir);
  return extension::HubRouterState{
      extension::HubIndexManager(install_dir, registry),
      extension::HubInstaller(extension::HubIndexManager(install_dir, registry), registry)};
}

base::Task<std::expected<assistant::AssistantRouterState, RouterBuildError>> build_assistant_state(
    const AppServices& services) {
  auto registry = std::make_shared<const assistant::BuiltinAssistantRegistry>(
      assistant::BuiltinAssistantRegistry::load());
  auto deps = assistant::sqlite_assistant_deps(services.database, std::move(registry));
  deps.file_roots = file::default_allowed_roots(services.work_dir);
  auto service = std::make_shared<assistant::AssistantService>(services.data_dir, services.database,
                                                               std::move(deps));
  auto bootstrapping = service->bootstrap_assistant_storage();
  auto bootstrapped = co_await std::move(bootstrapping);
  if (!bootstrapped) {
    co_return std::unexpected(
        RouterBuildError("router.assistant.bootstrap", "failed to bootstrap assistant storage")
            .with_source(bootstrapped.error().display()));
  }
  co_return assistant::AssistantRouterState{std::move(service)};
}

base::Task<skill::SkillRouterState> build_skill_state(
    const AppServices& services,
    std::shared_ptr<extension::AssistantRuleDispatcher> rule_dispatcher) {
  auto paths = extension::resolve_skill_paths(application_dir(), services.data_dir);
  auto creating = skill::ExternalPathsManager::create(std::filesystem::path(services.data_dir) /
                                                      skill::kExternalPathsFileName);
  auto external = co_await std::move(creating);
  co_return skill::SkillRouterState{std::move(paths), std::move(external),
                                    std::move(rule_dispatcher)};
}

namespace {

base::Task<std::vector<extension::ResolvedChannelPlugin>> read_channel_contributions(
    extension::ExtensionRegistry registry) {
  co_return co_await registry.get_channel_plugins();
}

}  // namespace

channel::ChannelRouterState build_channel_state(const AppServices& services,
                                                const extension::ExtensionRegistry& registry) {
  if (!services.channel) return {};
  return channel::channel_router_state(*services.channel,
                                       [registry] { return read_channel_contributions(registry); });
}

team::TeamRouterState build_team_state(const AppServices& services,
                                       boost::asio::any_io_executor executor) {
  if (!services.team_adapters) return {};
  std::error_code ec;
  std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto processes =
      std::make_shared<TeamAgentProcesses>(services.task_manager, services.team_adapters);
  auto tools = std::make_shared<team::mcp::TeamToolDispatcher>();
  auto service = team::TeamSessionService::create(team::TeamServiceDeps{
      .teams = std::make_shared<db::SqliteTeamRepository>(services.database),
      .catalogue = std::make_shared<db::SqliteAgentMetadataRepository>(services.database),
      .provisioning = services.team_adapters,
      .projection_store = services.team_adapters,
      .lookup = services.team_adapters,
      .broadcaster = services.event_bus,
      .processes = std::move(processes),
      .turns = services.team_adapters,
      .cancels = services.team_adapters,
      .binary_path = ec ? std::string() : binary.string(),
      .executor = std::move(executor),
      .tools = tools,
      .provider_models = std::make_shared<TeamProviderModels>(
          std::make_shared<db::SqliteProviderRepository>(services.database))});
  tools->bind_service(service);
  return team::TeamRouterState{std::move(service)};
}

base::Task<std::expected<ModuleStates, RouterBuildError>> build_module_states(
    const AppServices& services) {
  const auto start = std::chrono::steady_clock::now();
  base::log::info(kBuildTarget, "startup: module state build started");
  auto agent_service = build_agent_service(services);
  base::log::info(kBuildTarget, "startup: agent service built",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  auto system_state =
      build_module_state_phase(start, "system", [&] { return build_system_state(services); });
  const auto executor = co_await boost::asio::this_coro::executor;
  auto cron_state =
      build_module_state_phase(start, "cron", [&] { return build_cron_state(services, executor); });
  // Timers are armed (and orphans removed) before the first request.
  auto cron_init = cron_state.cron_service->init();
  co_await std::move(cron_init);
  base::log::info(kBuildTarget, "startup: cron state initialized",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  // The assistant state comes before the conversation and skill states:
  // both are handed its service as their rule dispatcher.
  detail::log_phase(start, "assistant", false);
  auto assistant_building = build_assistant_state(services);
  auto assistant_state = co_await std::move(assistant_building);
  if (!assistant_state) co_return std::unexpected(std::move(assistant_state.error()));
  detail::log_phase(start, "assistant", true);
  auto conversation = build_module_state_phase(start, "conversation", [&] {
    return build_conversation_state(services, cron_state.cron_service, cron_state.cron_service,
                                    assistant::conversation_rule_reader(assistant_state->service));
  });
  auto remote_agent = build_module_state_phase(start, "remote_agent",
                                               [&] { return build_remote_agent_state(services); });
  auto agent = build_module_state_phase(start, "agent", [&] {
    return ai_agent::AgentRouterState{std::move(agent_service), services.agent_registry};
  });
  auto connection_test = build_module_state_phase(start, "connection_test",
                                                  [] { return build_connection_test_state(); });
  auto file_state =
      build_module_state_phase(start, "file", [&] { return build_file_state(services); });
  if (!file_state) co_return std::unexpected(std::move(file_state.error()));
  auto mcp_state =
      build_module_state_phase(start, "mcp", [&] { return build_mcp_state(services); });
  auto extension_state = co_await build_extension_state(services);
  auto hub_state = build_hub_state(services, extension_state.registry);
  detail::log_phase(start, "skill", false);
  auto skill_building = build_skill_state(services, assistant_state->service);
  auto skill_state = co_await std::move(skill_building);
  detail::log_phase(start, "skill", true);
  auto channel_state = build_module_state_phase(
      start, "channel", [&] { return build_channel_state(services, extension_state.registry); });
  auto shell_state = build_module_state_phase(
      start, "shell", [&] { return shell::default_shell_state(system_state.client_pref_service); });
  auto office_state = build_module_state_phase(start, "office", [&] {
    std::shared_ptr<const file::IKnownWorkspaces> known;
    if (services.conversation_repo) {
      known = std::make_shared<file::ConversationWorkspaces>(services.conversation_repo);
    }
    return office::OfficeRouterState{
        services.office_watch_manager,
        std::make_shared<const office::SnapshotService>(services.data_dir),
        std::make_shared<const office::ConversionService>(),
        file::default_allowed_roots(services.work_dir), std::move(known)};
  });
  auto team_state =
      build_module_state_phase(start, "team", [&] { return build_team_state(services, executor); });
  ModuleStates states{
      std::move(system_state),  std::move(conversation),    std::move(remote_agent),
      std::move(agent),         std::move(connection_test), std::move(*file_state),
      std::move(mcp_state),     std::move(extension_state), std::move(hub_state),
      std::move(skill_state),   std::move(cron_state),      std::move(*assistant_state),
      std::move(channel_state), std::move(shell_state),     std::move(office_state),
      std::move(team_state)};
  base::log::info(kBuildTarget, "startup: module state build completed",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  // Rows a previous run left open must be closed before the first request
  // can read them.
  if (services.conversation_service) {
    auto recovery = services.conversation_service->recover_stale_runtime_state_on_startup();
    co_await std::move(recovery);
    // What a delete cut short by a stop or a crash left is invisible
    // already; its removal goes on beside serving.
    services.deferred_startup->spawn(executor, "deleted conversations' rows",
                                     services.conversation_service->row_purge()->resume(executor));
  }
  co_return states;
}

realtime::WsHandlerState build_ws_state(const AppServices& services) {
  realtime::WsHandlerState state;
  state.manager = services.ws_manager;
  state.router = std::make_shared<realtime::NoopMessageRouter>();
  state.origin_policy.local_mode = services.local;
  state.origin_policy.allowed_origins = services.allowed_origins;
  if (services.local) {
    state.extract_token = [](const base::http::Headers&) {
      return std::vector<std::string>{"local"};
    };
    state.verify_token = [](const std::string&) { return true; };
  } else {
    state.extract_token = auth::extract_tokens_from_ws_headers;
    if (services.cookie_config) {
      state.origin_policy.own_scheme = std::string(services.cookie_config->browser_scheme());
    }
    state.verify_token = auth::token_check(services.jwt_service);
    state.session_lapses_at =
        [](const std::string& token) -> std::optional<std::chrono::system_clock::time_point> {
      auto second = auth::token_lapse_second(token);
      // Past what the clock can hold (about the year 2242): never.
      if (!second || *second > (std::int64_t{1} << 33)) return std::nullopt;
      return std::chrono::system_clock::time_point(std::chrono::seconds(*second));
    };
  }
  return state;
}

}  // namespace quroui::app::router
