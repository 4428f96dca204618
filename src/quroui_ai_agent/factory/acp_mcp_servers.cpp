#include "quroui_ai_agent/factory/acp_mcp_servers.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/manager/acp/permission_router.h"
#include "quroui_runtime/env_references.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::ai_agent {
namespace acp_mcp_servers_impl {

constexpr std::string_view kTarget = "quroui_ai_agent::factory::acp";

using Transport = acp::McpServer::Transport;

std::vector<acp::HttpHeader> headers_of(const std::map<std::string, std::string>& map) {
  std::vector<acp::HttpHeader> out;
  out.reserve(map.size());
  for (const auto& [name, value] : map) {
    acp::HttpHeader header;
    header.name = name;
    header.value = value;
    out.push_back(std::move(header));
  }
  return out;
}

// The remote entry, its header values' references expanded.
std::expected<acp::McpServer, std::string> remote_entry(
    Transport transport, std::string name, std::string url,
    std::map<std::string, std::string> headers) {
  if (auto expanded = runtime::expand_env_reference_values(headers); !expanded) {
    return std::unexpected(std::move(expanded.error()));
  }
  acp::McpServer entry;
  entry.transport = transport;
  entry.remote.name = std::move(name);
  entry.remote.url = std::move(url);
  entry.remote.headers = headers_of(headers);
  return entry;
}

// The stdio entry named `name` once its launch is prepared.
base::Task<std::expected<acp::McpServer, std::string>> stdio_entry(std::string name,
                                                                   std::string command,
                                                                   std::vector<std::string> args,
                                                                   EnvPairs env) {
  auto launching = ensure_stdio_launch(std::move(command), std::move(args), std::move(env));
  auto launch = co_await std::move(launching);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  acp::McpServer entry;
  entry.transport = Transport::Stdio;
  entry.stdio.name = std::move(name);
  entry.stdio.command = std::move(launch->program);
  entry.stdio.args = std::move(launch->args);
  for (auto& [key, value] : launch->env) {
    acp::EnvVariable var;
    var.name = std::move(key);
    var.value = std::move(value);
    entry.stdio.env.push_back(std::move(var));
  }
  co_return entry;
}

// A row's transport the agent can take; "streamable_http" rides on http.
bool row_transport_supported(std::string_view transport_type,
                             const common::AcpMcpCapabilities& flags) {
  if (transport_type == "stdio") return flags.stdio;
  if (transport_type == "http" || transport_type == "streamable_http") return flags.http;
  if (transport_type == "sse") return flags.sse;
  return false;
}

bool session_transport_supported(const api_types::SessionMcpTransport& transport,
                                 const common::AcpMcpCapabilities& flags) {
  return std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, api_types::SessionMcpStdio>) {
          return flags.stdio;
        } else if constexpr (std::is_same_v<T, api_types::SessionMcpSse>) {
          return flags.sse;
        } else {
          return flags.http;
        }
      },
      static_cast<const api_types::SessionMcpTransport::variant&>(transport));
}

// A PATH entry compared the way paths compare by components: repeated and
// trailing separators and inner "." components do not count.
std::string path_component_key(std::string_view entry) {
  const bool absolute = entry.starts_with('/');
  std::string key = absolute ? "/" : "";
  std::size_t start = 0;
  for (bool leading = true; start <= entry.size(); leading = false) {
    const std::size_t slash = std::min(entry.find('/', start), entry.size());
    const std::string_view part = entry.substr(start, slash - start);
    // Only a relative path's leading "." is a component of its own.
    if (!part.empty() && (part != "." || (leading && !absolute))) {
      key.append(part);
      key.push_back('\0');
    }
    start = slash + 1;
  }
  return key;
}

void append_path_list(std::vector<std::string>& out, std::string_view list) {
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return;
    }
    out.emplace_back(list.substr(start, colon - start));
    start = colon + 1;
  }
}

}  // namespace acp_mcp_servers_impl

void warn_unconverted_mcp_server(std::string_view log_target, std::string_view message,
                                 const std::string& conversation_id, const std::string& server_id,
                                 const std::string& server_name, const std::string& error) {
  base::log::warn(log_target, message,
                  {{"conversation_id", conversation_id},
                   {"server_id", server_id},
                   {"server_name", server_name},
                   {"error", error}});
}

common::AcpMcpCapabilities agent_mcp_transports(const api_types::AgentMetadata& agent) {
  if (!agent.handshake.agent_capabilities) return common::AcpMcpCapabilities{};
  return common::parse_acp_mcp_capabilities(*agent.handshake.agent_capabilities);
}

std::optional<std::string> reserved_mcp_server_name_error(std::string_view name) {
  if (name != kTeamMcpServerName && name != kGuideMcpServerName) return std::nullopt;
  return "server name '" + std::string(name) + "' is reserved for the backend's own MCP bridge";
}

base::Task<std::vector<db::models::McpServerRow>> offered_user_mcp_rows(
    std::shared_ptr<db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> selection, std::string conversation_id,
    std::string log_target) {
  std::vector<db::models::McpServerRow> offered;
  if (!repository) co_return offered;
  std::expected<std::vector<db::models::McpServerRow>, db::DbError> rows;
  if (selection) {
    // One entry per selected server, however often the selection names it:
    // an agent cannot tell two same-named servers apart.
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> seen;
    for (const auto& id : *selection) {
      if (seen.insert(id).second) ids.push_back(id);
    }
    auto listing = repository->list_by_ids_any(std::move(ids));
    rows = co_await std::move(listing);
  } else {
    auto listing = repository->list();
    rows = co_await std::move(listing);
  }
  if (!rows) {
    base::log::warn(log_target, "user_mcp: list() failed; skipping injection",
                    {{"conversation_id", conversation_id}, {"error", rows.error().message()}});
    co_return offered;
  }
  for (auto& row : *rows) {
    if (selection) {
      if (std::ranges::find(*selection, row.id) == selection->end()) continue;
    } else if (!row.enabled) {
      continue;
    }
    if (row.builtin) continue;
    offered.push_back(std::move(row));
  }
  co_return offered;
}

base::Task<std::vector<acp::McpServer>> load_user_mcp_servers(
    std::shared_ptr<db::IMcpServerRepository> repository, std::string conversation_id,
    std::optional<std::vector<std::string>> selection, common::AcpMcpCapabilities flags,
    McpOAuthTokens oauth_tokens) {
  namespace impl = acp_mcp_servers_impl;
  std::vector<acp::McpServer> servers;
  auto listing = offered_user_mcp_rows(std::move(repository), std::move(selection), conversation_id,
                                       std::string(impl::kTarget));
  auto rows = co_await std::move(listing);
  for (auto& row : rows) {
    if (!impl::row_transport_supported(row.transport_type, flags)) {
      base::log::warn(impl::kTarget, "user_mcp: transport unsupported by ACP agent; skipping",
                      {{"conversation_id", conversation_id},
                       {"server_id", row.id},
                       {"server_name", row.name},
                       {"transport_type", row.transport_type}});
      continue;
    }
    const std::string id = row.id;
    const std::string name = row.name;
    auto converting = row_to_sdk_mcp_server(std::move(row));
    auto entry = co_await std::move(converting);
    if (!entry) {
      warn_unconverted_mcp_server(impl::kTarget, "user_mcp: failed to convert row; skipping",
                                  conversation_id, id, name, entry.error());
      continue;
    }
    auto& headers = entry->remote.headers;
    const bool authorized = std::ranges::any_of(headers, [](const acp::HttpHeader& header) {
      return base::utf8_to_lower(header.name) == "authorization";
    });
    if (entry->transport != impl::Transport::Stdio && oauth_tokens && !authorized) {
      auto looking = oauth_tokens(entry->remote.url);
      if (auto token = co_await std::move(looking)) {
        acp::HttpHeader header;
        header.name = "Authorization";
        header.value = "Bearer " + *token;
        headers.push_back(std::move(header));
      }
    }
    servers.push_back(std::move(*entry));
  }
  if (!servers.empty()) {
    base::log::info(impl::kTarget, "user_mcp: injected into session/new",
                    {{"conversation_id", conversation_id}, {"count", servers.size()}});
  }
  co_return servers;
}

base::Task<std::vector<acp::McpServer>> load_session_mcp_servers(
    std::vector<api_types::SessionMcpServer> servers, std::string conversation_id,
    common::AcpMcpCapabilities flags) {
  namespace impl = acp_mcp_servers_impl;
  std::vector<acp::McpServer> out;
  for (auto& server : servers) {
    if (!impl::session_transport_supported(server.transport, flags)) {
      base::log::warn(impl::kTarget, "session_mcp: transport unsupported by ACP agent; skipping",
                      {{"conversation_id", conversation_id},
                       {"server_id", server.id},
                       {"server_name", server.name}});
      continue;
    }
    const std::string id = server.id;
    const std::string name = server.name;
    auto converting = session_server_to_sdk_mcp_server(std::move(server));
    auto entry = co_await std::move(converting);
    if (!entry) {
      warn_unconverted_mcp_server(impl::kTarget,
                                  "session_mcp: failed to convert session snapshot; skipping",
                                  conversation_id, id, name, entry.error());
      continue;
    }
    out.push_back(std::move(*entry));
  }
  co_return out;
}

base::Task<std::expected<acp::McpServer, std::string>> row_to_sdk_mcp_server(
    db::models::McpServerRow row) {
  namespace impl = acp_mcp_servers_impl;
  if (auto reserved = reserved_mcp_server_name_error(row.name)) {
    co_return std::unexpected(std::move(*reserved));
  }
  auto config = parse_mcp_transport_config(row.transport_config);
  if (!config) co_return std::unexpected(std::move(config.error()));

  if (row.transport_type == "sse" || row.transport_type == "http" ||
      row.transport_type == "streamable_http") {
    const bool sse = row.transport_type == "sse";
    if (!config->url) co_return std::unexpected(sse ? "sse: missing url" : "http: missing url");
    co_return impl::remote_entry(sse ? impl::Transport::Sse : impl::Transport::Http,
                                 std::move(row.name), std::move(*config->url),
                                 std::move(config->headers));
  }
  if (row.transport_type == "stdio") {
    if (!config->command) co_return std::unexpected("stdio: missing command");
    auto entry = impl::stdio_entry(std::move(row.name), std::move(*config->command),
                                   std::move(config->args), std::move(config->env));
    co_return co_await std::move(entry);
  }
  // The loader only converts transports it has checked.
  co_return std::unexpected("unsupported transport_type: " + row.transport_type);
}

base::Task<std::expected<acp::McpServer, std::string>> session_server_to_sdk_mcp_server(
    api_types::SessionMcpServer server) {
  namespace impl = acp_mcp_servers_impl;
  if (auto reserved = reserved_mcp_server_name_error(server.name)) {
    co_return std::unexpected(std::move(*reserved));
  }
  auto& transport = static_cast<api_types::SessionMcpTransport::variant&>(server.transport);
  if (auto* stdio = std::get_if<api_types::SessionMcpStdio>(&transport)) {
    if (stdio->command.empty()) co_return std::unexpected("stdio: missing command");
    EnvPairs env(stdio->env.begin(), stdio->env.end());
    auto entry = impl::stdio_entry(std::move(server.name), std::move(stdio->command),
                                   std::move(stdio->args), std::move(env));
    co_return co_await std::move(entry);
  }
  if (auto* sse = std::get_if<api_types::SessionMcpSse>(&transport)) {
    if (sse->url.empty()) co_return std::unexpected("sse: missing url");
    co_return impl::remote_entry(impl::Transport::Sse, std::move(server.name), std::move(sse->url),
                                 std::move(sse->headers));
  }
  std::string url;
  std::map<std::string, std::string> headers;
  if (auto* http = std::get_if<api_types::SessionMcpHttp>(&transport)) {
    url = std::move(http->url);
    headers = std::move(http->headers);
  } else {
    auto& streamable = std::get<api_types::SessionMcpStreamableHttp>(transport);
    url = std::move(streamable.url);
    headers = std::move(streamable.headers);
  }
  if (url.empty()) co_return std::unexpected("http: missing url");
  co_return impl::remote_entry(impl::Transport::Http, std::move(server.name), std::move(url),
                               std::move(headers));
}

std::expected<McpRowTransportConfig, std::string> parse_mcp_transport_config(
    std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected("invalid transport_config JSON: " + parsed.error().message);
  const base::Json& json = parsed->value;
  McpRowTransportConfig config;
  if (const std::string* url = base::string_member(json, "url")) config.url = *url;
  if (const std::string* command = base::string_member(json, "command")) config.command = *command;
  if (!json.is_object()) return config;
  if (auto it = json.find("headers"); it != json.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) config.headers.emplace(key, value.get<std::string>());
    }
  }
  if (auto it = json.find("args"); it != json.end() && it->is_array()) {
    for (const auto& arg : *it) {
      if (arg.is_string()) config.args.push_back(arg.get<std::string>());
    }
  }
  if (auto it = json.find("env"); it != json.end() && it->is_object()) {
    // Object members come out in ascending key order.
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) config.env.emplace_back(key, value.get<std::string>());
    }
  }
  return config;
}

base::Task<std::expected<StdioLaunch, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, EnvPairs env,
    runtime::node_runtime::NodeRuntimeProgressReporter reporter) {
  // A reference with no value fails the start rather than handing the
  // server the reference's text.
  if (auto expanded = runtime::expand_env_reference_values(env); !expanded) {
    co_return std::unexpected(std::move(expanded.error()));
  }
  auto resolving = runtime::node_runtime::ensure_runtime_command_with_reporter(std::move(command),
                                                                               std::move(reporter));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  StdioLaunch launch;
  launch.program = resolved->program.string();
  launch.args = std::move(resolved->args);
  std::ranges::move(args, std::back_inserter(launch.args));
  launch.env = std::move(env);
  std::ranges::move(resolved->env, std::back_inserter(launch.env));
  co_return launch;
}

std::vector<acp::HttpHeader> parse_headers(const base::Json* headers) {
  std::vector<acp::HttpHeader> out;
  if (headers == nullptr || !headers->is_object()) return out;
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) continue;
    acp::HttpHeader header;
    header.name = name;
    header.value = value.get<std::string>();
    out.push_back(std::move(header));
  }
  std::ranges::sort(out, [](const acp::HttpHeader& a, const acp::HttpHeader& b) {
    return std::tie(a.name, a.value) < std::tie(b.name, b.value);
  });
  return out;
}

void prepend_path_entry(EnvPairs& env, const std::filesystem::path& directory,
                        std::optional<std::string_view> backend_path) {
  namespace impl = acp_mcp_servers_impl;
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) return;

  // A later pair of the same name wins when the command starts, so the last
  // PATH pair is the one to extend.
  auto path_pair =
      std::find_if(env.rbegin(), env.rend(), [](const auto& pair) { return pair.first == "PATH"; });
  std::vector<std::string> candidates{directory.string()};
  if (path_pair != env.rend()) {
    impl::append_path_list(candidates, path_pair->second);
  } else if (backend_path) {
    impl::append_path_list(candidates, *backend_path);
  }

  std::unordered_set<std::string> seen;
  std::string joined;
  bool first = true;
  for (const auto& candidate : candidates) {
    if (!seen.insert(impl::path_component_key(candidate)).second) continue;
    if (candidate.find(':') != std::string::npos) return;
    if (!first) joined.push_back(':');
    first = false;
    joined += candidate;
  }
  joined = base::utf8_lossy(joined);
  if (path_pair != env.rend()) {
    path_pair->second = std::move(joined);
  } else {
    env.emplace_back("PATH", std::move(joined));
  }
}

void prepend_path_entry(EnvPairs& env, const std::filesystem::path& directory) {
  runtime::wait_for_process_path();
  const char* backend_path = std::getenv("PATH");
  prepend_path_entry(env, directory,
                     backend_path ? std::optional<std::string_view>(backend_path) : std::nullopt);
}

}  // namespace quroui::ai_agent
