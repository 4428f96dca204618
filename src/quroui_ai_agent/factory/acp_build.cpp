#include "quroui_ai_agent/factory/acp_build.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/within.h"
#include "quroui_ai_agent/cc_switch/provider_env.h"
#include "quroui_ai_agent/factory/acp_assembler.h"
#include "quroui_ai_agent/factory/acp_mcp_servers.h"
#include "quroui_ai_agent/factory/factory.h"
#include "quroui_ai_agent/factory/gemini_env.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/catalog_forwarder.h"
#include "quroui_ai_agent/protocol/agent_command_line.h"
#include "quroui_ai_agent/runtime_status.h"
#include "quroui_common/case_convert.h"
#include "quroui_runtime/acp_tool_runtime/acp_tool_runtime.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;
using runtime::acp_tool_runtime::ManagedAcpTool;

const std::string kNoAgentRow = "ACP agent requires either agent_id or backend in extra";

// Step 1: the row named by the settings' agent_id, else the builtin row of
// their backend. `found_by_id` tells which lookup found it.
base::Task<std::optional<api_types::AgentMetadata>> find_agent_row(
    const api_types::AcpBuildExtra& extra, AgentRegistry& registry, bool& found_by_id) {
  found_by_id = false;
  if (extra.agent_id) {
    found_by_id = true;
    auto getting = registry.get(*extra.agent_id);
    co_return co_await std::move(getting);
  }
  if (extra.backend) {
    auto finding = registry.find_builtin_by_backend(*extra.backend);
    co_return co_await std::move(finding);
  }
  co_return std::nullopt;
}

// Step 3: a solo conversation gets the running guide server unless its
// settings say otherwise.
void apply_guide_default(api_types::AcpBuildExtra& extra, bool has_team_binding,
                         const std::string& conversation_id, const AgentFactoryDeps& deps) {
  const auto skipped = [&](std::string_view message) {
    base::log::debug(kAcpBuildTarget, message, {{"ctx.conversation_id", conversation_id}});
  };
  if (extra.team_mcp_stdio_config) {
    skipped("guide_mcp: skipped: has team_mcp");
  } else if (has_team_binding) {
    skipped("guide_mcp: skipped: conversation belongs to a team");
  } else if (extra.guide_mcp_config) {
    skipped("guide_mcp: skipped: caller already set guide_mcp_config");
  } else if (deps.guide_mcp) {
    extra.guide_mcp_config = deps.guide_mcp;
    base::log::info(
        kAcpBuildTarget, "guide_mcp: injected into solo session",
        {{"ctx.conversation_id", conversation_id}, {"guide_mcp_port", deps.guide_mcp->port}});
  } else {
    skipped("guide_mcp: skipped: guide server not running");
  }
}

std::vector<std::pair<std::string, std::string>> row_env(const api_types::AgentMetadata& row) {
  std::vector<std::pair<std::string, std::string>> env;
  env.reserve(row.env.size());
  for (const auto& entry : row.env) env.emplace_back(entry.name, entry.value);
  return env;
}

void append(std::vector<std::pair<std::string, std::string>>& to,
            std::vector<std::pair<std::string, std::string>> from) {
  for (auto& pair : from) to.push_back(std::move(pair));
}

AgentError unavailable(const api_types::AgentMetadata& row, std::string_view why) {
  return AgentError::bad_request(fmt::format("Agent '{}' CLI unavailable: {}", row.name, why));
}

// The bridge tool of a builtin row, if it is launched through one.
std::optional<ManagedAcpTool> managed_bridge_of(const api_types::AgentMetadata& row) {
  if (row.agent_source != api_types::AgentSource::Builtin || !row.backend) return std::nullopt;
  if (*row.backend == "claude") return ManagedAcpTool::ClaudeAgentAcp;
  if (*row.backend == "codex") return ManagedAcpTool::CodexAcp;
  return std::nullopt;
}

base::Task<std::expected<api_types::CommandSpec, AgentError>>
resolve_builtin_managed_acp_command_spec(const api_types::AgentMetadata& row, ManagedAcpTool tool,
                                         std::string conversation_id, std::string workspace,
                                         std::shared_ptr<const AgentFactoryDeps> deps) {
  std::optional<std::filesystem::path> binary;
  if (const auto& name = row.agent_source_info.binary_name) {
    binary = runtime::resolve_command_path(*name);
    if (!binary) {
      co_return std::unexpected(AgentError::bad_request(fmt::format(
          "Agent '{}' requires `{}` to be installed and available on PATH", row.name, *name)));
    }
  }
  auto ensuring_node = runtime::node_runtime::ensure_node_runtime_with_reporter(
      conversation_runtime_reporter(deps->broadcaster, conversation_id));
  auto node = co_await std::move(ensuring_node);
  if (!node) co_return std::unexpected(unavailable(row, node.error().message()));
  auto ensuring_tool = runtime::acp_tool_runtime::ensure_managed_acp_tool_with_reporter(
      tool, conversation_acp_tool_runtime_reporter(deps->broadcaster, conversation_id, tool));
  auto resolved = co_await std::move(ensuring_tool);
  if (!resolved) co_return std::unexpected(unavailable(row, resolved.error().message()));

  auto command = resolved->command(*node);
  api_types::CommandSpec spec;
  spec.program = command.program.string();
  spec.args = std::move(command.args);
  spec.env = row_env(row);
  append(spec.env, std::move(command.env));
  spec.cwd = std::move(workspace);
  // The bridge drives the user's own CLI: the copy found on PATH wins.
  if (binary) prepend_path_entry(spec.env, binary->parent_path());
  co_return spec;
}

// Step 4b: the row's own command.
base::Task<std::expected<api_types::CommandSpec, AgentError>> resolve_row_command_spec(
    const api_types::AgentMetadata& row, std::string conversation_id, std::string workspace,
    std::shared_ptr<const AgentFactoryDeps> deps) {
  auto line = agent_command_line(*row.command, row.args);
  if (!line) co_return std::unexpected(unavailable(row, line.error()));
  auto resolving = runtime::node_runtime::ensure_runtime_command_with_reporter(
      std::move(line->program), conversation_runtime_reporter(deps->broadcaster, conversation_id));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(unavailable(row, resolved.error()));
  api_types::CommandSpec spec;
  spec.program = resolved->program.string();
  spec.args = std::move(resolved->args);
  spec.args.insert(spec.args.end(), std::make_move_iterator(line->args.begin()),
                   std::make_move_iterator(line->args.end()));
  spec.env = row_env(row);
  append(spec.env, std::move(resolved->env));
  spec.cwd = std::move(workspace);
  co_return spec;
}

// Step 5: the provider profile cc-switch marks as current for Claude, read
// off the I/O threads (file and SQLite reads).
base::Task<void> inject_claude_provider_env(const api_types::AgentMetadata& row,
                                            api_types::CommandSpec& spec) {
  if (row.backend != "claude") co_return;
  cc_switch::ProviderEnv vars;
  auto reading = base::run_blocking([&vars] { vars = cc_switch::read_claude_provider_env(); });
  co_await std::move(reading);
  if (vars.empty()) co_return;
  for (const auto& [name, value] : vars) spec.env.emplace_back(name, value);
  base::log::info(kAcpBuildTarget, "cc-switch: env vars injected",
                  {{"keys", cc_switch::env_key_list(vars)}});
}

// A Gemini CLI process in a folder the server chose gets that folder
// trusted and its session cleanup off (see gemini_env.h). A settings file
// that cannot be written is logged; the process then starts without it.
base::Task<void> prepare_gemini_server_folder(const api_types::AgentMetadata& row,
                                              std::filesystem::path data_dir, std::string workspace,
                                              api_types::CommandSpec& spec) {
  if (!is_gemini_cli(row.backend.value_or(""), spec.program, spec.args) ||
      !path_is_within(workspace, data_dir)) {
    co_return;
  }
  std::error_code error;
  auto writing = base::run_blocking(
      [&error, &workspace] { error = write_gemini_workspace_settings(workspace); });
  co_await std::move(writing);
  if (error) {
    base::log::warn(
        kAcpBuildTarget, "Gemini folder settings not written",
        {{"path", gemini_workspace_settings_path(workspace).string()}, {"error", error.message()}});
  }
  for (auto& entry : gemini_server_folder_env()) spec.env.push_back(std::move(entry));
}

// Step 11: what the handshake advertised goes to the catalogue.
void report_handshake(const AcpAgentManager& agent, const api_types::AgentMetadata& row,
                      CatalogSender sender) {
  api_types::AgentHandshake partial;
  if (auto capabilities = agent.protocol()->agent_capabilities()) {
    base::Json value = base::to_value(*capabilities);
    common::normalize_keys_to_snake_case(value);
    partial.agent_capabilities = std::move(value);
  }
  if (auto methods = agent.protocol()->auth_methods()) {
    base::Json value = base::to_value(*methods);
    common::normalize_keys_to_snake_case(value);
    partial.auth_methods = std::move(value);
  }
  if (partial.agent_capabilities || partial.auth_methods) {
    sender.send_partial(row.id, std::move(partial));
  }
}

// Step 14, bounded: a warm-up that outlives the agent's control-request
// limit fails like any other.
base::Task<std::expected<void, AgentError>> bounded_warmup(std::shared_ptr<AcpAgentManager> agent,
                                                           std::chrono::milliseconds limit) {
  auto warming = base::within(agent->warmup_session(), limit);
  auto warmed = co_await std::move(warming);
  if (warmed) co_return std::move(*warmed);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  base::log::warn(kAcpBuildTarget, "ACP session warmup timed out",
                  {{"conversation_id", agent->conversation_id()}, {"limit_secs", seconds}});
  co_return std::unexpected(
      AgentError::timeout(fmt::format("ACP session warm-up timed out after {}s", seconds)));
}

}  // namespace

base::Task<std::expected<api_types::CommandSpec, AgentError>> resolve_agent_command_spec(
    const api_types::AgentMetadata& row, std::string conversation_id, std::string workspace,
    std::shared_ptr<const AgentFactoryDeps> deps) {
  if (auto tool = managed_bridge_of(row)) {
    auto resolving = resolve_builtin_managed_acp_command_spec(
        row, *tool, std::move(conversation_id), std::move(workspace), std::move(deps));
    co_return co_await std::move(resolving);
  }
  if (row.command && !row.command->empty()) {
    auto resolving = resolve_row_command_spec(row, std::move(conversation_id), std::move(workspace),
                                              std::move(deps));
    co_return co_await std::move(resolving);
  }
  co_return std::unexpected(
      AgentError::bad_request(fmt::format("Agent '{}' has no spawn command configured", row.name)));
}

base::Task<std::expected<AgentInstance, AgentError>> build_acp_agent(
    AcpSessionBuildContext ctx, std::string conversation_id, std::string workspace,
    bool custom_workspace, std::shared_ptr<const AgentFactoryDeps> deps) {
  co_await quroui::runtime::process_path_ready();
  api_types::AcpBuildExtra extra = std::move(ctx.extra);

  // 1–2. The agent row; found by id, it decides the backend.
  bool found_by_id = false;
  auto finding = find_agent_row(extra, *deps->registry, found_by_id);
  auto found = co_await std::move(finding);
  if (!found) {
    // An id the catalogue no longer holds: its custom agent was deleted.
    if (found_by_id) co_return std::unexpected(AgentError::agent_deleted(*extra.agent_id));
    co_return std::unexpected(AgentError::bad_request(kNoAgentRow));
  }
  const api_types::AgentMetadata row = std::move(*found);
  if (found_by_id) extra.backend = row.backend;

  // 3. The guide server for a solo conversation.
  apply_guide_default(extra, ctx.has_team_binding || ctx.team.has_value(), conversation_id, *deps);

  // 4–5. The launch command.
  auto resolving = resolve_agent_command_spec(row, conversation_id, workspace, deps);
  auto spec = co_await std::move(resolving);
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  auto injecting = inject_claude_provider_env(row, *spec);
  co_await std::move(injecting);
  auto preparing_gemini = prepare_gemini_server_folder(row, deps->data_dir, workspace, *spec);
  co_await std::move(preparing_gemini);

  // 6–8. The MCP servers the agent's transports allow.
  const common::AcpMcpCapabilities flags = agent_mcp_transports(row);
  std::vector<acp::McpServer> servers;
  if (deps->mcp_repo) {
    auto loading =
        load_user_mcp_servers(deps->mcp_repo, conversation_id, extra.mcp_server_ids, flags,
                              deps->oauth_tokens);
    servers = co_await std::move(loading);
  }
  {
    auto converting = load_session_mcp_servers(extra.session_mcp_servers, conversation_id, flags);
    auto session_servers = co_await std::move(converting);
    for (auto& server : session_servers) servers.push_back(std::move(server));
  }

  // 9. The session parameters.
  AcpSessionParams assembled = assemble_acp_params(
      conversation_id, workspace, custom_workspace, row, std::move(*spec), std::move(extra),
      std::move(servers), std::move(ctx.persisted_state), deps->data_dir);
  assembled.unattended = ctx.unattended;
  assembled.own_skill_dirs = deps->own_skill_dirs;
  auto params = std::make_shared<const AcpSessionParams>(std::move(assembled));

  // 10. The agent: spawn and handshake. Its session events go to the sync
  // from the very start, so that nothing the warm-up queues can fill the
  // channel while nobody reads it.
  auto creating =
      AcpAgentManager::create(params, deps->skill_manager,
                              deps->session_sync->attacher(conversation_id), deps->acp_options);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  std::shared_ptr<AcpAgentManager> agent = std::move(created->manager);

  // 11–12. The handshake to the catalogue; the agent's background tasks.
  CatalogSender sender = deps->registry->catalog_sender();
  report_handshake(*agent, params->agent, sender);
  const auto executor = co_await asio::this_coro::executor;
  agent->start_permission_handler();
  asio::co_spawn(executor,
                 start_session_event_tracker(agent->core(), std::move(created->notifications)),
                 asio::detached);
  CatalogForwarder::spawn(executor, params->agent.id, agent->subscribe(), sender);

  // 13. A stored session is resumed by the warm-up.
  if (ctx.session_id) {
    auto restoring = agent->restore_session_id(*ctx.session_id);
    co_await std::move(restoring);
  }

  // 14. The warm-up. An agent whose first session cannot be opened is
  // stopped: nothing else would ever stop it.
  auto warming = bounded_warmup(agent, deps->acp_options.protocol.control_request_timeout);
  auto warmed = co_await std::move(warming);
  if (!warmed) {
    auto stopping = agent->kill_and_wait(std::nullopt);
    co_await std::move(stopping);
    co_return std::unexpected(std::move(warmed.error()));
  }
  co_return AgentInstance(std::move(agent));
}

}  // namespace quroui::ai_agent
