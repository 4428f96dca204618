// Turns a resolved engine configuration, a workspace directory and an output
// sink into a ready engine: the one place where the provider, the tool
// registry, the MCP connections, the skills, the system prompt, the
// sub-agent spawner and the plan-mode flag are put together.
//
//   auto built = co_await AgentBootstrap(config, cwd, sink).resume(saved).build();
//   if (!built) ...  // only a shell setting that does not resolve fails
//
// The registry's order is the order in which the model is offered the
// tools: Read, Write, Edit, ExecCommand, Grep, Glob, the MCP servers' tools,
// Skill, Spawn, EnterPlanMode and ExitPlanMode (when the plan table is
// enabled), and ToolSearch last, searching every tool before it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/task.h"
#include "quro_agent/engine.h"
#include "quro_agent/output.h"
#include "quro_agent/session.h"
#include "quro_config/config.h"
#include "quro_config/shell.h"
#include "quro_mcp/manager.h"
#include "quro_providers/provider.h"

namespace quro::agent {

// What a successful build gives back.
struct BootstrappedEngine {
  AgentEngine engine;
  // Empty when no MCP server is configured; otherwise exactly one manager
  // holding every server that connected, shared with the proxy tools.
  std::vector<std::shared_ptr<mcp::McpManager>> mcp_managers;
  // The provider of the engine, its spawner and every sub-agent.
  std::shared_ptr<const providers::LlmProvider> provider;
  // At least one MCP server was configured, whether or not any connected.
  bool mcp_enabled = false;
};

// The recipe for one engine; used once.
class AgentBootstrap {
 public:
  AgentBootstrap(config::Config config, std::filesystem::path cwd,
                 std::shared_ptr<OutputSink> output)
      : config_(std::move(config)), cwd_(std::move(cwd)), output_(std::move(output)) {}

  // The same recipe continuing `session` (replacing one given before).
  AgentBootstrap resume(Session session) && {
    session_ = std::move(session);
    return std::move(*this);
  }

  // Builds the engine with the provider the configuration names. Suspends
  // while MCP servers connect and skills load. Fails only when the
  // configured shell does not resolve; nothing has been started then.
  base::Task<std::expected<BootstrappedEngine, config::ShellError>> build() &&;

  // The same with `provider` in place of one made from the configuration
  // (callers that hold a provider already, and tests).
  base::Task<std::expected<BootstrappedEngine, config::ShellError>> build_with_provider(
      std::shared_ptr<const providers::LlmProvider> provider) &&;

 private:
  config::Config config_;
  std::filesystem::path cwd_;
  std::optional<Session> session_;
  std::shared_ptr<OutputSink> output_;
};

}  // namespace quro::agent
