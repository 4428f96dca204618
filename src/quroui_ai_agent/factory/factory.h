// The one way the backend creates the agent of a conversation: the agent
// factory, built once at start-up over the shared services and handed to
// the worker task manager, which calls it whenever a conversation needs an
// agent and has none.
//
//   auto factory = build_agent_factory(AgentFactoryDeps{.registry = registry, ...});
//   auto manager = std::make_shared<WorkerTaskManagerImpl>(factory);
//
// The factory dispatches on the kind of session in the build options: the
// ACP kind goes to build_acp_agent, the built-in engine kind to the engine
// builder of the deps. It keeps no mutable state, so builds for different
// conversations run in parallel; the task manager serialises the builds of
// one conversation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/factory/acp_mcp_servers.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/persistence/acp_session_sync.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_api_types/team_mcp.h"
#include "quroui_common/crypto.h"
#include "quroui_common/types.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::db {
class IProviderRepository;
class IMcpServerRepository;
}  // namespace quroui::db

namespace quroui::ai_agent {

struct AgentFactoryDeps;

// Builds the built-in engine's agent of a conversation. The engine
// component implements it; without one an engine-kind build fails.
class IEngineAgentBuilder {
 public:
  virtual ~IEngineAgentBuilder() = default;
  virtual base::Task<std::expected<AgentInstance, AgentError>> build(
      QurorsSessionBuildContext context, common::ProviderWithModel model,
      std::string conversation_id, std::string workspace,
      std::shared_ptr<const AgentFactoryDeps> deps) = 0;
};

// The shared services every build reads; kept behind one shared pointer.
struct AgentFactoryDeps {
  std::shared_ptr<AcpSkillManager> skill_manager;
  std::shared_ptr<db::IProviderRepository> provider_repo;
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<AcpSessionSyncService> session_sync;
  // The backend's data directory.
  std::string data_dir;
  // The folders whose skills the server links into workspaces
  // (extension::workspace_skill_dirs of the process's skill paths).
  std::vector<std::filesystem::path> own_skill_dirs;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  // The running guide server; absent when it did not start.
  std::optional<api_types::GuideMcpConfig> guide_mcp;
  // The path of the running backend executable: the program of the team
  // and guide tool servers agents are given.
  std::string backend_binary_path;
  // The key of the stored secrets (provider API keys).
  std::array<std::uint8_t, common::kEncryptionKeyLength> secret_key{};
  // The user's MCP servers; absent: none are offered.
  std::shared_ptr<db::IMcpServerRepository> mcp_repo;
  // The OAuth tokens of the remote ones the user logged in to; absent:
  // their configured headers alone.
  McpOAuthTokens oauth_tokens;
  // Builds engine agents (the server sets qurors::QurorsAgentBuilder);
  // absent: engine-kind builds fail.
  std::shared_ptr<IEngineAgentBuilder> engine_builder;
  // The limits of every ACP agent (handshake, control requests, option
  // confirmation); tests shorten them.
  AcpAgentOptions acp_options;
};

// The factory over `deps`. Never fails; creating a build does no work until
// it is awaited, and the build's result (agent or error) is returned
// unchanged. An engine-kind build without an engine builder fails with
// Internal "Built-in engine agents are not available in this build".
AgentFactory build_agent_factory(AgentFactoryDeps deps);

}  // namespace quroui::ai_agent
