#include "quro_agent/bootstrap.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "quro_agent/context.h"
#include "quro_agent/plan/tools.h"
#include "quro_agent/skill_tool.h"
#include "quro_agent/spawn_tool.h"
#include "quro_agent/spawner.h"
#include "quro_mcp/tool_proxy.h"
#include "quro_memory/paths.h"
#include "quro_skills/loader.h"
#include "quro_skills/permissions.h"
#include "quro_tools/edit.h"
#include "quro_tools/exec_command.h"
#include "quro_tools/file_cache.h"
#include "quro_tools/glob.h"
#include "quro_tools/grep.h"
#include "quro_tools/read.h"
#include "quro_tools/tool_search.h"
#include "quro_tools/write.h"

namespace quro::agent {
namespace {

constexpr std::string_view kBootstrapTarget = "quro_agent::bootstrap";

// Everything `build` consumes, owned by the coroutine frame.
struct BootstrapParts {
  config::Config config;
  std::filesystem::path cwd;
  std::optional<Session> session;
  std::shared_ptr<OutputSink> output;
};

// `provider` null: the configuration's provider is made.
base::Task<std::expected<BootstrappedEngine, config::ShellError>> bootstrap_run(
    BootstrapParts parts, std::shared_ptr<const providers::LlmProvider> provider) {
  config::Config& config = parts.config;
  const std::filesystem::path& cwd = parts.cwd;
  base::log::info(kBootstrapTarget, "agent bootstrap: workspace cwd resolved",
                  {{"workspace", cwd.string()}});

  if (!provider) provider = providers::create_provider(config);

  // Shell: the only step that can fail, before anything else is started.
  auto shell = config::resolve_shell_config(config.shell);
  if (!shell) co_return std::unexpected(std::move(shell.error()));

  auto find_memory_dir = [&cwd] { return memory::auto_memory_dir(cwd); };
  std::optional<std::filesystem::path> memory_dir =
      co_await base::run_blocking_for(std::move(find_memory_dir));

  std::shared_ptr<tools::FileStateCache> file_cache;
  if (config.file_cache.enabled) {
    file_cache = std::make_shared<tools::FileStateCache>(config.file_cache);
  }

  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<tools::ReadTool>(cwd, file_cache));
  registry.register_tool(std::make_shared<tools::WriteTool>(cwd, file_cache));
  registry.register_tool(std::make_shared<tools::EditTool>(cwd, file_cache));
  registry.register_tool(std::make_shared<tools::ExecCommandTool>(cwd));
  registry.register_tool(std::make_shared<tools::GrepTool>(cwd));
  registry.register_tool(std::make_shared<tools::GlobTool>(cwd));
  // MCP tools named like one of these six get the prefixed name.
  const std::vector<std::string> builtin_names = registry.tool_names();

  std::vector<std::shared_ptr<mcp::McpManager>> managers;
  std::shared_ptr<mcp::McpManager> manager;
  if (!config.mcp.servers.empty()) {
    manager = co_await mcp::McpManager::connect_all(config.mcp.servers);
    mcp::register_mcp_tools(registry, manager, builtin_names, config.mcp.servers);
    managers.push_back(manager);
  }
  const bool mcp_enabled = manager != nullptr;

  auto skills = std::make_shared<const std::vector<skills::SkillMetadata>>(
      co_await skills::load_all_skills(cwd, {}, manager));

  // The prompt is assembled once here; every later copy of the
  // configuration (the engine's, the spawner's) carries it.
  // It reads instruction and memory files: off the executor.
  auto assemble = [&] {
    SystemPromptCache cache;
    return build_system_prompt_with_shell(cache, config.system_prompt, cwd.string(), config.model,
                                          *shell, *skills, std::nullopt, memory_dir,
                                          /*plan_mode=*/false, config.compact.toon);
  };
  std::string prompt = co_await base::run_blocking_for(std::move(assemble));
  config.system_prompt = std::move(prompt);

  skills::SkillPermissionChecker checker(config.tools.skills.deny, config.tools.skills.allow,
                                         config.tools.auto_approve);
  registry.register_tool(std::make_shared<SkillTool>(skills, std::move(checker), cwd));

  auto spawner = std::make_shared<const AgentSpawner>(config, cwd, provider);
  registry.register_tool(std::make_shared<SpawnTool>(std::move(spawner)));

  // The engine gets the flag even when the plan tools are left out.
  auto plan_flag = std::make_shared<std::atomic<bool>>(false);
  if (config.plan.enabled) {
    registry.register_tool(std::make_shared<EnterPlanModeTool>(plan_flag));
    registry.register_tool(std::make_shared<ExitPlanModeTool>(plan_flag));
  }

  registry.register_tool(std::make_shared<tools::ToolSearchTool>(registry.to_tool_defs()));

  std::optional<AgentEngine> engine;
  if (parts.session) {
    engine.emplace(AgentEngine::resume_with_provider(provider, std::move(config),
                                                     std::move(registry), parts.output,
                                                     std::move(*parts.session), cwd));
  } else {
    engine.emplace(AgentEngine::new_with_provider(provider, std::move(config), std::move(registry),
                                                  parts.output, cwd));
  }
  engine->set_plan_active_flag(std::move(plan_flag));

  co_return BootstrappedEngine{std::move(*engine), std::move(managers), std::move(provider),
                               mcp_enabled};
}

}  // namespace

base::Task<std::expected<BootstrappedEngine, config::ShellError>> AgentBootstrap::build() && {
  return bootstrap_run(
      BootstrapParts{std::move(config_), std::move(cwd_), std::move(session_), std::move(output_)},
      nullptr);
}

base::Task<std::expected<BootstrappedEngine, config::ShellError>>
AgentBootstrap::build_with_provider(std::shared_ptr<const providers::LlmProvider> provider) && {
  return bootstrap_run(
      BootstrapParts{std::move(config_), std::move(cwd_), std::move(session_), std::move(output_)},
      std::move(provider));
}

}  // namespace quro::agent
