#include "quroui_app/services.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/factory/factory.h"
#include "quroui_ai_agent/factory/qurors.h"
#include "quroui_app/router/team_conversation_adapters.h"
#include "quroui_app/skill_lister.h"
#include "quroui_auth/revocation.h"
#include "quroui_common/crypto.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/message_persistence.h"
#include "quroui_conversation/row_purge.h"
#include "quroui_conversation/skill_resolver.h"
#include "quroui_db/pool.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/assistant_definition_repository.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_db/repository/oauth_token_repository.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_team/guide/guide_server.h"

namespace quroui::app {
namespace {

constexpr std::string_view kServicesTarget = "quroui_app::services";

// JWT_SECRET, when set and valid UTF-8.
std::optional<std::string> env_jwt_secret() {
  const char* value = std::getenv("JWT_SECRET");
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The runtime state as the shutdown's turn gate.
// The office preview sessions as the shutdown sees them.
class OfficePreviewShutdown final : public pellixcore::commands::IShutdownPreviews {
 public:
  explicit OfficePreviewShutdown(std::shared_ptr<office::QuistemorWatchManager> manager)
      : manager_(std::move(manager)) {}
  std::size_t close_all() override { return manager_->shutdown(); }

 private:
  std::shared_ptr<office::QuistemorWatchManager> manager_;
};

class RuntimeStateTurnGate final : public pellixcore::commands::IShutdownTurnGate {
 public:
  explicit RuntimeStateTurnGate(
      std::shared_ptr<conversation::ConversationRuntimeStateService> state)
      : state_(std::move(state)) {}
  std::size_t mark_shutting_down() override { return state_->mark_shutting_down(); }
  std::size_t active_turn_count() const override { return state_->active_turn_count(); }

 private:
  std::shared_ptr<conversation::ConversationRuntimeStateService> state_;
};

// The running executable as the operating system names it; "qurocore"
// when that cannot be read.
std::string backend_binary_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return "qurocore";
  return path.string();
}

// The task manager as the shutdown's registry of running agents.
class TaskManagerShutdown final : public pellixcore::commands::IShutdownAgentTasks {
 public:
  explicit TaskManagerShutdown(std::shared_ptr<ai_agent::IWorkerTaskManager> manager)
      : manager_(std::move(manager)) {}
  std::size_t active_count() const override { return manager_->active_count(); }
  base::Task<void> clear() override { return manager_->clear(); }

 private:
  std::shared_ptr<ai_agent::IWorkerTaskManager> manager_;
};

// The guide tool server on the executor's I/O context; null (a warning)
// when it cannot start: the backend runs on without it.
std::shared_ptr<team::guide::GuideMcpServer> start_guide_mcp(
    const boost::asio::any_io_executor& executor) {
  const auto* on_io = executor.target<boost::asio::io_context::executor_type>();
  boost::asio::io_context* io = on_io ? &on_io->context() : nullptr;
  std::expected<std::shared_ptr<team::guide::GuideMcpServer>, std::string> started =
      io ? team::guide::GuideMcpServer::start(*io)
         : std::unexpected(std::string("the services do not run on an I/O context"));
  if (!started) {
    base::log::warn(kServicesTarget, "Guide MCP server failed to start; solo create-team disabled",
                    {{"code", "BOOTSTRAP_DEGRADED_GUIDE_MCP"},
                     {"stage", "guide_mcp.start"},
                     {"error", started.error()}});
    return nullptr;
  }
  base::log::info(kServicesTarget, "Guide MCP server started", {{"port", (*started)->port()}});
  return std::move(*started);
}

}  // namespace

std::filesystem::path application_dir() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

std::shared_ptr<pellixcore::commands::IShutdownAgentTasks> shutdown_agent_tasks(
    std::shared_ptr<ai_agent::IWorkerTaskManager> manager) {
  return std::make_shared<TaskManagerShutdown>(std::move(manager));
}

conversation::ConversationService build_conversation_service(ConversationServiceInputs inputs) {
  const db::Database& database = inputs.database;
  conversation::ConversationService service(
      std::move(inputs.work_dir), std::move(inputs.event_bus), std::move(inputs.skill_resolver),
      std::move(inputs.task_manager), std::move(inputs.conversation_repo),
      std::make_shared<db::SqliteAgentMetadataRepository>(database),
      std::make_shared<db::SqliteAcpSessionRepository>(database));
  service.with_runtime_state(std::move(inputs.runtime_state));
  service.with_mcp_server_repo(std::make_shared<db::SqliteMcpServerRepository>(database));
  service.with_assistant_definition_repo(
      std::make_shared<db::SqliteAssistantDefinitionRepository>(database));
  service.with_assistant_state_repo(
      std::make_shared<db::SqliteAssistantOverlayRepository>(database));
  service.with_assistant_preference_repo(
      std::make_shared<db::SqliteAssistantPreferenceRepository>(database));
  if (inputs.delete_hook) service.with_delete_hook(std::move(inputs.delete_hook));
  if (inputs.row_purge) service.with_row_purge(std::move(inputs.row_purge));
  if (inputs.options_memory) service.with_options_memory(std::move(inputs.options_memory));
  return service;
}

base::Task<std::expected<AppServices, std::string>> AppServices::from_config(
    const AppConfig& config, db::Database database) {
  auto user_repo = std::make_shared<db::SqliteUserRepository>(database);

  auto system_user = co_await user_repo->get_system_user();
  if (!system_user) {
    co_return std::unexpected("Failed to get system user: " + system_user.error().message());
  }
  std::optional<std::string> stored;
  if (*system_user && (*system_user)->jwt_secret && !(*system_user)->jwt_secret->empty()) {
    stored = (*system_user)->jwt_secret;
  }
  const std::optional<std::string> configured_secret = env_jwt_secret();
  auto [secret, generated] = auth::resolve_jwt_secret(configured_secret, stored);
  if (generated && *system_user) {
    auto persisted = co_await user_repo->update_jwt_secret((*system_user)->id, secret);
    if (!persisted) {
      co_return std::unexpected("Failed to persist JWT secret: " + persisted.error().message());
    }
    base::log::info(kServicesTarget, "Generated and persisted new JWT secret");
  }

  auto event_bus =
      std::make_shared<realtime::BroadcastEventBus>(realtime::BroadcastEventBus::kDefaultCapacity);

  // Logged-out tokens stay refused across restarts: their digests live in a
  // small state file next to the database until the tokens would expire.
  auto revoked = auth::RevokedTokens::open(
      std::filesystem::path(config.data_dir) / auth::kRevokedTokensFileName,
      common::now_ms() / 1000);
  if (!revoked) co_return std::unexpected("Failed to open revoked token store: " + revoked.error());
  auto valid_after = co_await user_repo->sessions_valid_after();
  if (!valid_after) {
    co_return std::unexpected("Failed to read ended sessions: " + valid_after.error().message());
  }
  auto jwt_service = std::make_shared<auth::JwtService>(
      secret, auth::JwtOptions{.revoked = *revoked, .sessions_valid_after = *valid_after});
  auto cookie_config = std::make_shared<const auth::CookieConfig>(auth::CookieConfig::from_env());
  auto qr_token_store = std::make_shared<auth::QrTokenStore>();
  // The agent catalogue is complete before any agent can be built.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto agent_registry = ai_agent::AgentRegistry::make(
      executor, std::make_shared<db::SqliteAgentMetadataRepository>(database));
  auto hydrated = co_await agent_registry->hydrate_at_startup();
  if (!hydrated) {
    co_return std::unexpected("Failed to hydrate agent registry: " + hydrated.error().to_string());
  }
  auto acp_session_sync = std::make_shared<ai_agent::AcpSessionSyncService>(
      std::make_shared<db::SqliteAcpSessionRepository>(database), executor);

  auto skill_paths = std::make_shared<const extension::SkillPaths>(
      extension::resolve_skill_paths(application_dir(), config.data_dir));

  // The guide tool server, once, before anything that builds agents: the
  // factory hands every solo agent its way there.
  std::shared_ptr<team::guide::GuideMcpServer> guide_mcp = start_guide_mcp(executor);
  std::optional<api_types::GuideMcpConfig> guide_mcp_config;
  if (guide_mcp) {
    guide_mcp_config = api_types::GuideMcpConfig{.port = guide_mcp->port(),
                                                 .token = guide_mcp->token(),
                                                 .binary_path = backend_binary_path()};
  }

  auto runtime_state = std::make_shared<conversation::ConversationRuntimeStateService>();
  auto conversation_repo = std::make_shared<db::SqliteConversationRepository>(database);
  // Before anything can stamp a message.
  auto clock_continued =
      co_await conversation::continue_message_clock_after_stored(*conversation_repo);
  if (!clock_continued) {
    co_return std::unexpected("Failed to read the newest message time: " +
                              clock_continued.error().message());
  }
  // The agents: every conversation's agent is built through the factory,
  // once, by the task manager; the ACP skill manager looks skills up by
  // name in the skill index, kept for the process.
  auto mcp_repo = std::make_shared<db::SqliteMcpServerRepository>(database);
  auto mcp_oauth = std::make_shared<const mcp::McpOAuthService>(
      std::make_shared<db::SqliteOAuthTokenRepository>(database),
      base::http::Client(base::http::ClientOptions{}), common::derive_encryption_key(secret));
  auto task_manager_impl =
      std::make_shared<ai_agent::WorkerTaskManagerImpl>(ai_agent::build_agent_factory({
          .skill_manager = ai_agent::AcpSkillManager::make(make_listing_skill_lister(*skill_paths)),
          .provider_repo = std::make_shared<db::SqliteProviderRepository>(database),
          .registry = agent_registry,
          .session_sync = acp_session_sync,
          .data_dir = config.data_dir,
          .own_skill_dirs = extension::workspace_skill_dirs(*skill_paths),
          .broadcaster = event_bus,
          .guide_mcp = guide_mcp_config,
          .backend_binary_path = backend_binary_path(),
          .secret_key = common::derive_encryption_key(secret),
          .mcp_repo = mcp_repo,
          .oauth_tokens =
              [mcp_oauth](std::string url) { return mcp_oauth->access_token(std::move(url)); },
          .engine_builder = std::make_shared<ai_agent::qurors::QurorsAgentBuilder>(),
          .acp_options = {},
      }));
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager = task_manager_impl;
  std::shared_ptr<common::OnConversationDelete> delete_hook = task_manager_impl;
  auto conversation_service = build_conversation_service(ConversationServiceInputs{
      .work_dir = config.work_dir,
      .database = database,
      .event_bus = event_bus,
      .skill_resolver = std::make_shared<conversation::ExtensionSkillResolver>(skill_paths),
      .task_manager = task_manager,
      .runtime_state = runtime_state,
      .conversation_repo = conversation_repo,
      .delete_hook = delete_hook,
      // Lets the server's other writes go first between its batches.
      .row_purge = std::make_shared<conversation::RowPurge>(
          conversation_repo, conversation::kRowPurgeBatch,
          conversation::RowPurgePacing{.writers = database.pool().write_turn()}),
  });
  auto team_adapters = std::make_shared<router::TeamConversationAdapters>(
      conversation_service, std::make_shared<db::SqliteAcpSessionRepository>(database),
      conversation_repo, event_bus, task_manager);
  auto ws_manager = std::make_shared<realtime::WebSocketManager>();
  // A socket outlives the request that opened it: when a logout or a new
  // signing secret ends sessions, their open sockets end with them.
  jwt_service->set_revocation_listener(
      [sockets = std::weak_ptr<realtime::WebSocketManager>(ws_manager)] {
        if (auto manager = sockets.lock()) manager->end_lapsed_sessions();
      });
  // Channel conversations belong to the system user ("system_default_user"
  // when the store has none).
  const std::string channel_user =
      *system_user ? (*system_user)->id : std::string(channel::kFallbackChannelUserId);
  auto channel = channel::build_channel_core(
      database, event_bus, common::derive_encryption_key(secret), channel_user,
      channel::conversation_service_port(conversation_service, task_manager, channel_user));
  // The office tool's installer and release page come from the environment
  // (they have no built-in address).
  auto office_watch_manager = std::make_shared<office::QuistemorWatchManager>(
      std::make_shared<const office::DefaultProcessSpawner>(office::QuistemorSettings::from_env()),
      event_bus);
  pellixcore::commands::ShutdownParticipants shutdown{
      .turn_gate = std::make_shared<RuntimeStateTurnGate>(runtime_state),
      .agent_tasks = task_manager ? shutdown_agent_tasks(task_manager) : nullptr,
      .previews = std::make_shared<OfficePreviewShutdown>(office_watch_manager)};

  co_return AppServices{
      .database = std::move(database),
      .jwt_service = std::move(jwt_service),
      .user_repo = std::move(user_repo),
      .cookie_config = std::move(cookie_config),
      .qr_token_store = std::move(qr_token_store),
      .ws_manager = std::move(ws_manager),
      .event_bus = std::move(event_bus),
      .jwt_secret = std::move(secret),
      .data_dir = config.data_dir,
      .work_dir = config.work_dir,
      .app_version = config.app_version,
      .guide_mcp = std::move(guide_mcp),
      .guide_mcp_config = std::move(guide_mcp_config),
      .local = config.local,
      .allowed_origins = config.allowed_origins,
      .trusted_proxies = config.trusted_proxies,
      .agent_registry = std::move(agent_registry),
      .acp_session_sync = std::move(acp_session_sync),
      .task_manager = std::move(task_manager),
      .conversation_delete_hook = std::move(delete_hook),
      .runtime_state = std::move(runtime_state),
      .conversation_repo = std::move(conversation_repo),
      .conversation_service = std::move(conversation_service),
      .team_adapters = std::move(team_adapters),
      .shutdown = std::move(shutdown),
      .extension_states = std::make_shared<extension::ExtensionStateStore>(
          extension::resolve_state_file_path(config.data_dir)),
      .channel = std::move(channel),
      .office_watch_manager = std::move(office_watch_manager),
      .mcp_oauth = std::move(mcp_oauth),
  };
}

}  // namespace quroui::app
