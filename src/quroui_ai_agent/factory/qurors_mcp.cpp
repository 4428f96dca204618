#include "quroui_ai_agent/factory/qurors_mcp.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/factory/acp_mcp_servers.h"
#include "quroui_ai_agent/factory/factory.h"
#include "quroui_ai_agent/runtime_status.h"
#include "quroui_common/crypto.h"
#include "quroui_runtime/env_references.h"

namespace quroui::ai_agent::qurors {
namespace qurors_mcp_impl {

constexpr std::string_view kTarget = "quroui_ai_agent::factory::qurors";

using quro::config::McpServerConfig;
using quro::config::TransportType;

McpServerConfig stdio_config(std::string command, std::vector<std::string> args,
                             std::map<std::string, std::string> env) {
  McpServerConfig config;
  config.transport = TransportType::Stdio;
  config.command = std::move(command);
  config.args = std::move(args);
  config.env = std::move(env);
  return config;
}

// The remote entry, its header values' references expanded.
std::expected<McpServerConfig, std::string> remote_config(
    TransportType transport, std::string url, std::map<std::string, std::string> headers) {
  if (auto expanded = runtime::expand_env_reference_values(headers); !expanded) {
    return std::unexpected(std::move(expanded.error()));
  }
  McpServerConfig config;
  config.transport = transport;
  config.url = std::move(url);
  config.headers = std::move(headers);
  return config;
}

// The stdio entry once its launch is prepared.
base::Task<std::expected<McpServerConfig, std::string>> launched_stdio_config(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> broadcaster) {
  auto launching = qurors::ensure_stdio_launch(std::move(command), std::move(args), std::move(env),
                                               std::move(conversation_id), std::move(broadcaster));
  auto launch = co_await std::move(launching);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  co_return stdio_config(std::move(launch->command), std::move(launch->args),
                         std::move(launch->env));
}

bool is_guided_backend(std::string_view backend) {
  return backend == "claude" || backend == "gemini" || backend == "codex" ||
         backend == "codebuddy" || backend == "qurors";
}

// The server names as one field value: ["a","b"].
std::string names_field(const McpServerMap& servers) {
  base::Json names = base::Json::array();
  for (const auto& [name, config] : servers) names.push_back(name);
  return base::dump_compact(names);
}

}  // namespace qurors_mcp_impl

McpServerMap resolve_mcp_servers(const api_types::QurorsBuildExtra& extra,
                                 std::string_view conversation_id) {
  namespace impl = qurors_mcp_impl;
  McpServerMap servers;
  if (const auto& team = extra.team_mcp_stdio_config) {
    servers.emplace(std::string(kTeamServerName),
                    impl::stdio_config(team->binary_path, {"mcp-team-stdio"},
                                       {{"TEAM_MCP_PORT", std::to_string(team->port)},
                                        {"TEAM_MCP_TOKEN", team->token},
                                        {"TEAM_AGENT_SLOT_ID", team->slot_id}}));
    return servers;
  }
  const auto& guide = extra.guide_mcp_config;
  if (guide && extra.backend && impl::is_guided_backend(*extra.backend)) {
    servers.emplace(
        std::string(kGuideServerName),
        impl::stdio_config(
            guide->binary_path, {"mcp-guide-stdio"},
            {{"QURO_MCP_PORT", std::to_string(guide->port)},
             {"QURO_MCP_TOKEN", common::guide_conversation_token(guide->token, conversation_id)},
             {"QURO_MCP_BACKEND", *extra.backend},
             {"QURO_MCP_CONVERSATION_ID", std::string(conversation_id)},
             {"QURO_MCP_USER_ID", extra.user_id.value_or("")}}));
  }
  return servers;
}

base::Task<McpServerMap> load_user_mcp_servers(
    std::shared_ptr<db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> selected, std::string conversation_id,
    std::shared_ptr<realtime::EventBroadcaster> broadcaster) {
  namespace impl = qurors_mcp_impl;
  McpServerMap servers;
  auto listing = offered_user_mcp_rows(std::move(repository), std::move(selected), conversation_id,
                                       std::string(impl::kTarget));
  auto rows = co_await std::move(listing);
  for (auto& row : rows) {
    const std::string id = row.id;
    std::string name = row.name;
    auto converting = row_to_mcp_server_config(std::move(row), conversation_id, broadcaster);
    auto config = co_await std::move(converting);
    if (!config) {
      warn_unconverted_mcp_server(impl::kTarget, "user_mcp: failed to convert row; skipping",
                                  conversation_id, id, name, config.error());
      continue;
    }
    servers.insert_or_assign(std::move(name), std::move(*config));
  }
  co_return servers;
}

base::Task<std::expected<quro::config::McpServerConfig, std::string>> row_to_mcp_server_config(
    db::models::McpServerRow row, std::string conversation_id,
    std::shared_ptr<realtime::EventBroadcaster> broadcaster) {
  namespace impl = qurors_mcp_impl;
  auto config = parse_mcp_transport_config(row.transport_config);
  if (!config) co_return std::unexpected(std::move(config.error()));
  if (row.transport_type == "sse") {
    if (!config->url) co_return std::unexpected("sse: missing url");
    co_return impl::remote_config(impl::TransportType::Sse, std::move(*config->url),
                                  std::move(config->headers));
  }
  if (row.transport_type == "http" || row.transport_type == "streamable_http") {
    if (!config->url) co_return std::unexpected("http: missing url");
    co_return impl::remote_config(impl::TransportType::StreamableHttp, std::move(*config->url),
                                  std::move(config->headers));
  }
  if (row.transport_type == "stdio") {
    if (!config->command) co_return std::unexpected("stdio: missing command");
    std::map<std::string, std::string> env(config->env.begin(), config->env.end());
    auto launching = impl::launched_stdio_config(
        std::move(*config->command), std::move(config->args), std::move(env),
        std::move(conversation_id), std::move(broadcaster));
    co_return co_await std::move(launching);
  }
  co_return std::unexpected("unsupported transport_type: " + row.transport_type);
}

base::Task<McpServerMap> merge_session_snapshot_mcp_servers(
    McpServerMap servers, std::vector<api_types::SessionMcpServer> snapshots,
    std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> broadcaster) {
  namespace impl = qurors_mcp_impl;
  for (auto& snapshot : snapshots) {
    const std::string id = snapshot.id;
    std::string name = snapshot.name;
    auto converting =
        session_server_to_mcp_server_config(std::move(snapshot), conversation_id, broadcaster);
    auto config = co_await std::move(converting);
    if (!config) {
      warn_unconverted_mcp_server(impl::kTarget,
                                  "session_mcp: failed to convert session snapshot; skipping",
                                  conversation_id, id, name, config.error());
      continue;
    }
    if (servers.contains(name)) {
      base::log::debug(impl::kTarget,
                       "session_mcp: session snapshot overrides repo-backed MCP config",
                       {{"conversation_id", conversation_id}, {"server_name", name}});
    }
    servers.insert_or_assign(std::move(name), std::move(*config));
  }
  co_return servers;
}

base::Task<std::expected<quro::config::McpServerConfig, std::string>>
session_server_to_mcp_server_config(api_types::SessionMcpServer snapshot,
                                    std::string conversation_id,
                                    std::shared_ptr<realtime::EventBroadcaster> broadcaster) {
  namespace impl = qurors_mcp_impl;
  auto& transport = static_cast<api_types::SessionMcpTransport::variant&>(snapshot.transport);
  if (auto* stdio = std::get_if<api_types::SessionMcpStdio>(&transport)) {
    if (stdio->command.empty()) co_return std::unexpected("stdio: missing command");
    auto launching = impl::launched_stdio_config(std::move(stdio->command), std::move(stdio->args),
                                                 std::move(stdio->env), std::move(conversation_id),
                                                 std::move(broadcaster));
    co_return co_await std::move(launching);
  }
  if (auto* sse = std::get_if<api_types::SessionMcpSse>(&transport)) {
    if (sse->url.empty()) co_return std::unexpected("sse: missing url");
    co_return impl::remote_config(impl::TransportType::Sse, std::move(sse->url),
                                  std::move(sse->headers));
  }
  if (auto* http = std::get_if<api_types::SessionMcpHttp>(&transport)) {
    if (http->url.empty()) co_return std::unexpected("http: missing url");
    co_return impl::remote_config(impl::TransportType::StreamableHttp, std::move(http->url),
                                  std::move(http->headers));
  }
  auto& streamable = std::get<api_types::SessionMcpStreamableHttp>(transport);
  if (streamable.url.empty()) co_return std::unexpected("streamable_http: missing url");
  co_return impl::remote_config(impl::TransportType::StreamableHttp, std::move(streamable.url),
                                std::move(streamable.headers));
}

base::Task<std::expected<StdioCommand, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> broadcaster) {
  runtime::node_runtime::NodeRuntimeProgressReporter reporter;
  if (broadcaster)
    reporter = conversation_runtime_reporter(broadcaster, std::move(conversation_id));
  EnvPairs configured(env.begin(), env.end());
  auto launching = ai_agent::ensure_stdio_launch(std::move(command), std::move(args),
                                                 std::move(configured), std::move(reporter));
  auto launch = co_await std::move(launching);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  StdioCommand out;
  out.command = base::utf8_lossy(launch->program);
  out.args = std::move(launch->args);
  // The configured variables come first in the launch's list: the
  // resolver's, after them, win a clash.
  for (auto& [key, value] : launch->env) out.env.insert_or_assign(std::move(key), std::move(value));
  co_return out;
}

base::Task<McpServerMap> assemble_mcp_servers(api_types::QurorsBuildExtra extra,
                                              std::string conversation_id,
                                              std::shared_ptr<const AgentFactoryDeps> deps) {
  namespace impl = qurors_mcp_impl;
  McpServerMap servers = resolve_mcp_servers(extra, conversation_id);
  if (deps->mcp_repo) {
    auto loading = load_user_mcp_servers(deps->mcp_repo, extra.mcp_server_ids, conversation_id,
                                         deps->broadcaster);
    auto user = co_await std::move(loading);
    // A user server never displaces the team or guide server.
    for (auto& [name, config] : user) servers.try_emplace(name, std::move(config));
  }
  auto merging = merge_session_snapshot_mcp_servers(
      std::move(servers), std::move(extra.session_mcp_servers), conversation_id, deps->broadcaster);
  servers = co_await std::move(merging);
  if (!servers.empty()) {
    base::log::info(impl::kTarget, "Injecting MCP servers into qurors session",
                    {{"conversation_id", conversation_id},
                     {"mcp_count", servers.size()},
                     {"mcp_names", impl::names_field(servers)}});
  }
  co_return servers;
}

}  // namespace quroui::ai_agent::qurors
