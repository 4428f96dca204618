// The composition root: every process-wide shared service, built once by the
// serve start-up after the database is open.
//
// Services of components that are not part of the build yet join this record
// when they arrive (see docs/architecture.md, "Services not built yet").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_ai_agent/persistence/acp_session_sync.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_api_types/team_mcp.h"
#include "quroui_app/commands/shutdown.h"
#include "quroui_app/config.h"
#include "quroui_app/deferred_startup.h"
#include "quroui_auth/cookie.h"
#include "quroui_auth/jwt.h"
#include "quroui_auth/qr_token.h"
#include "quroui_channel/core.h"
#include "quroui_common/hooks.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/service.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/repository/user_repository.h"
#include "quroui_extension/state_store.h"
#include "quroui_mcp/oauth.h"
#include "quroui_office/watch_manager.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_realtime/manager.h"

namespace quroui::team::guide {
class GuideMcpServer;
}  // namespace quroui::team::guide

namespace quroui::app::router {
// The team runtime's host ports (router/team_conversation_adapters.h).
class TeamConversationAdapters;
}  // namespace quroui::app::router

namespace quroui::app {

struct AppServices {
  db::Database database;
  std::shared_ptr<auth::JwtService> jwt_service;
  std::shared_ptr<db::IUserRepository> user_repo;
  std::shared_ptr<const auth::CookieConfig> cookie_config;
  std::shared_ptr<auth::QrTokenStore> qr_token_store;
  std::shared_ptr<realtime::WebSocketManager> ws_manager;
  std::shared_ptr<realtime::BroadcastEventBus> event_bus;
  std::string jwt_secret;
  std::string data_dir;
  std::string work_dir;
  std::string app_version;
  // The guide tool server, started once here and kept for the life of the
  // process; null when it could not start (solo conversations then cannot
  // create teams). The serve start-up injects the team service into it.
  std::shared_ptr<team::guide::GuideMcpServer> guide_mcp;
  // How an agent reaches the guide tool server; absent while that server is
  // not running.
  std::optional<api_types::GuideMcpConfig> guide_mcp_config;
  bool local = false;
  // Browser origins local mode admits besides loopback pages (AppConfig).
  std::vector<std::string> allowed_origins;
  // The reverse proxies the rate limits take a client's address from
  // (AppConfig).
  std::vector<std::string> trusted_proxies;
  // The agent catalogue, hydrated from agent_metadata before anything can
  // build an agent; its catalogue consumer runs on the serve executor.
  std::shared_ptr<ai_agent::AgentRegistry> agent_registry;
  // Writes each ACP agent's session id and runtime state to acp_session.
  std::shared_ptr<ai_agent::AcpSessionSyncService> acp_session_sync;
  // The agent task manager and its delete hook; empty until the task
  // manager is part of the build (no conversation has an agent).
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::shared_ptr<common::OnConversationDelete> conversation_delete_hook;
  // The one runtime state every conversation service shares.
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state;
  std::shared_ptr<db::IConversationRepository> conversation_repo;
  // The application's conversation service; router states take copies.
  std::optional<conversation::ConversationService> conversation_service;
  // The one implementation of the team runtime's host ports, over a copy of
  // the conversation service; every team session shares it.
  std::shared_ptr<router::TeamConversationAdapters> team_adapters;
  // The conversation runtime's turn gate and the agent task manager as the
  // shutdown sees them; the task manager is empty until it is part of the
  // build.
  pellixcore::commands::ShutdownParticipants shutdown;
  // The persisted extension states; the shutdown flushes a change the
  // store's delayed writer has not put on disk yet.
  std::shared_ptr<extension::ExtensionStateStore> extension_states;
  // The chat-channel core: its inbound queues, manager and services; the
  // serve start-up schedules its restore and the shutdown stops its plugins.
  std::shared_ptr<channel::ChannelCore> channel;
  // The live office preview sessions; the shutdown kills them all.
  std::shared_ptr<office::QuistemorWatchManager> office_watch_manager;
  // The start-up stages that run after the first answers (extension
  // discovery); the shutdown joins them before the services go.
  std::shared_ptr<DeferredStartup> deferred_startup = std::make_shared<DeferredStartup>();
  // The OAuth logins to remote MCP servers: one service (one refresh at a
  // time) for the routes and for the agents' sessions; null: the routes
  // make their own.
  std::shared_ptr<const mcp::McpOAuthService> mcp_oauth;

  // Builds the services in their fixed order. The error is one message line
  // ("Failed to get system user: …", "Failed to persist JWT secret: …",
  // "Failed to open revoked token store: …", "Failed to hydrate agent
  // registry: …"). Runs on the executor the registry's and the session
  // sync's consumers are to run on.
  static base::Task<std::expected<AppServices, std::string>> from_config(const AppConfig& config,
                                                                         db::Database database);
};

// What build_conversation_service assembles the service from.
struct ConversationServiceInputs {
  std::string work_dir;
  const db::Database& database;
  std::shared_ptr<realtime::EventBroadcaster> event_bus;
  // The application's ExtensionSkillResolver; empty: no skills are
  // injected or linked.
  std::shared_ptr<conversation::SkillResolver> skill_resolver;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state;
  std::shared_ptr<db::IConversationRepository> conversation_repo;
  std::shared_ptr<common::OnConversationDelete> delete_hook;
  // The application service's purge, for a second service over the same
  // database: the shutdown stops and joins only that one. Empty: its own.
  std::shared_ptr<conversation::RowPurge> row_purge;
  // Likewise its memory of the agents' options. Empty: its own.
  std::shared_ptr<conversation::AgentOptionsMemory> options_memory;
};

// The application's conversation service: the shared collaborators, new
// agent-metadata, ACP-session, MCP-server and assistant repositories over
// the same pool, the shared runtime state and the delete hook when given.
conversation::ConversationService build_conversation_service(ConversationServiceInputs inputs);

// The agent task manager as the shutdown sees it: its task count, and a
// clear that stops every agent.
std::shared_ptr<pellixcore::commands::IShutdownAgentTasks> shutdown_agent_tasks(
    std::shared_ptr<ai_agent::IWorkerTaskManager> manager);

// The directory holding the running executable (links resolved), "."
// when it cannot be told: where the built-in rules are shipped.
std::filesystem::path application_dir();

}  // namespace quroui::app
