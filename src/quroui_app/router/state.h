// The per-feature router states built at start-up, the phase runner that
// times their builds, and the error a failing build reports.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/routes/agent.h"
#include "quroui_ai_agent/routes/remote_agent.h"
#include "quroui_app/services.h"
#include "quroui_assistant/routes.h"
#include "quroui_channel/state.h"
#include "quroui_conversation/state.h"
#include "quroui_cron/state.h"
#include "quroui_extension/hub.h"
#include "quroui_extension/routes.h"
#include "quroui_file/state.h"
#include "quroui_mcp/state.h"
#include "quroui_office/routes.h"
#include "quroui_realtime/handler.h"
#include "quroui_shell/routes.h"
#include "quroui_skill/state.h"
#include "quroui_system/bedrock_probe/routes.h"
#include "quroui_system/state.h"
#include "quroui_team/routes.h"

namespace quroui::app::router {

// A feature state that could not be built. `stage` is a dotted name
// beginning "router.", `message` one fixed sentence for that step; the
// underlying error is kept as its one-line text with causes.
class RouterBuildError {
 public:
  RouterBuildError(std::string_view stage, std::string_view message)
      : stage_(stage), message_(message) {}

  // Stores `source` (replacing an earlier one) and returns the error.
  RouterBuildError&& with_source(std::string source) && {
    source_ = std::move(source);
    return std::move(*this);
  }

  std::string_view stage() const { return stage_; }
  std::string_view message() const { return message_; }
  const std::optional<std::string>& source() const { return source_; }

  // "<stage>: <message>"; never the source.
  std::string to_string() const;
  // RouterBuildError { stage: "…", message: "…", source: None | Some("…") }
  std::string debug_string() const;

 private:
  std::string_view stage_;
  std::string_view message_;
  std::optional<std::string> source_;
};

namespace detail {
void log_phase(std::chrono::steady_clock::time_point start, std::string_view phase, bool done);
}  // namespace detail

// Runs one named state build between a "started" and a "completed" line,
// both carrying the milliseconds since `start` (the beginning of the whole
// module-state build), and returns exactly what `build` returned (a
// reference stays that same reference).
template <class Build>
std::invoke_result_t<Build&&> build_module_state_phase(std::chrono::steady_clock::time_point start,
                                                       std::string_view phase, Build&& build) {
  using Result = std::invoke_result_t<Build&&>;
  detail::log_phase(start, phase, false);
  Result result = std::forward<Build>(build)();
  detail::log_phase(start, phase, true);
  if constexpr (std::is_reference_v<Result>) {
    return static_cast<Result>(result);
  } else {
    return result;
  }
}

// The states of the feature route groups. Feature groups join as their
// components are built; until then a request to their paths is answered as
// an unknown route.
struct ModuleStates {
  ::quroui::system::SystemRouterState system;
  conversation::ConversationRouterState conversation;
  ai_agent::RemoteAgentRouterState remote_agent;
  ai_agent::AgentRouterState agent;
  ::quroui::system::ConnectionTestRouterState connection_test;
  ::quroui::file::FileRouterState file;
  ::quroui::mcp::McpRouterState mcp;
  ::quroui::extension::ExtensionRouterState extension;
  ::quroui::extension::HubRouterState hub;
  ::quroui::skill::SkillRouterState skill;
  ::quroui::cron::CronRouterState cron;
  ::quroui::assistant::AssistantRouterState assistant;
  ::quroui::channel::ChannelRouterState channel;
  ::quroui::shell::ShellRouterState shell;
  ::quroui::office::OfficeRouterState office;
  ::quroui::team::TeamRouterState team;
};

// The state of the /api/teams routes: the one team service, over a team
// and an agent-catalogue repository on the database, the application's
// team adapters (every host port), the agent processes over the worker
// task manager, the event bus and this executable as the agents' stdio
// bridge; its slot loops run on `executor`. Without team adapters there is
// no service and the routes are not mounted.
::quroui::team::TeamRouterState build_team_state(const AppServices& services,
                                                 boost::asio::any_io_executor executor);

// The state of the system routes: the provider and model-discovery
// services over one provider repository and the stored-secret key derived
// from the JWT secret (secrets readable in local mode only), and the
// application's event bus, on which the runtime preparation routes publish
// their progress.
system::SystemRouterState build_system_state(const AppServices& services);

// The state of the Bedrock connection test: its service, with the
// control-plane endpoint settings of the environment (read once, here).
system::ConnectionTestRouterState build_connection_test_state();

// The scheduled-jobs objects, in their order: the jobs' own conversation
// service (no delete hook, no cron service: a scheduled run's cron
// commands are "not available"), the executor, the empty service slot,
// the tick callback over the slot (one detached task per firing), the
// scheduler on `executor`, the service, then the slot filled.
::quroui::cron::CronRouterState build_cron_state(const AppServices& services,
                                                 boost::asio::any_io_executor executor);

// The state of the conversation routers: a copy of the application's
// conversation service (its shared slots receive the assistant dispatcher
// and the scheduled-jobs service when given; neither exists yet) and the
// worker task manager.
conversation::ConversationRouterState build_conversation_state(
    const AppServices& services, std::shared_ptr<conversation::ICronService> cron_service,
    std::shared_ptr<common::OnConversationDelete> cron_delete_hook,
    std::shared_ptr<conversation::AssistantRuleDispatcher> assistant_dispatcher);

// The state of the /api/remote-agents routes: the remote-agent service over
// the database, with the stored-secret key derived from the JWT secret.
ai_agent::RemoteAgentRouterState build_remote_agent_state(const AppServices& services);

// The agent service of the /api/agents routes: the agent registry, the
// event bus, a provider repository over the database, the stored-secret key
// derived from the JWT secret and the data directory.
std::shared_ptr<ai_agent::AgentService> build_agent_service(const AppServices& services);

// The state of the /api/fs routes: the allowed roots (the temporary
// directory, the home directory and the workspace root), the file service
// over them with the application's event bus and the conversations' stored
// workspaces, the watch service over the same roots and bus, and the
// browse roots. The snapshot slot stays empty until its service exists.
// A watch service that cannot be made (no inotify instance to be had)
// fails start-up: stage "router.file_watch", message "failed to
// initialize file watch service", the FileError's text as source.
std::expected<file::FileRouterState, RouterBuildError> build_file_state(
    const AppServices& services);

// The state of the /api/mcp routes: the catalogue service over the SQLite
// MCP server repository on the application's database.
mcp::McpRouterState build_mcp_state(const AppServices& services);

// The extension registry over the application's state store (made here
// when the services hold none), event bus and app version, initialized from
// the data directory's scan paths. A failed initialization is logged as
// degraded ("BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY") and leaves the registry
// empty: start-up goes on.
base::Task<::quroui::extension::ExtensionRouterState> build_extension_state(
    const AppServices& services);

// The hub over the install directory of the data directory and `registry`.
::quroui::extension::HubRouterState build_hub_state(
    const AppServices& services, const ::quroui::extension::ExtensionRegistry& registry);

// The state of the /api/assistants routes: the assistant service over the
// SQLite assistant and provider repositories of the application's database
// and the data directory, with the built-in registry loaded once, and its
// storage bootstrapped. A failed bootstrap fails start-up: stage
// "router.assistant.bootstrap", message "failed to bootstrap assistant
// storage", the assistant error's text as source.
base::Task<std::expected<::quroui::assistant::AssistantRouterState, RouterBuildError>>
build_assistant_state(const AppServices& services);

// The state of the /api/skills routes: the skill directories of the
// executable's directory and the data directory, the custom external paths
// of "<data_dir>/custom-skill-paths.json", and `rule_dispatcher` (the
// assistant service once it exists; without one the routes keep assistant
// texts as files).
base::Task<skill::SkillRouterState> build_skill_state(
    const AppServices& services,
    std::shared_ptr<extension::AssistantRuleDispatcher> rule_dispatcher = nullptr);

// The state of the /api/channel routes: the services' channel core and the
// channel-plugin contributions of `registry`'s enabled extensions.
::quroui::channel::ChannelRouterState build_channel_state(
    const AppServices& services, const ::quroui::extension::ExtensionRegistry& registry);

// Builds every feature state in its fixed order, with the timed start-up
// lines.
base::Task<std::expected<ModuleStates, RouterBuildError>> build_module_states(
    const AppServices& services);

// The state of GET /ws. In local mode every connection is accepted (its
// browser Origin and Host still checked); otherwise the session token of the
// upgrade request must verify.
realtime::WsHandlerState build_ws_state(const AppServices& services);

}  // namespace quroui::app::router
