#include "quroui_conversation/mcp_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/mcp_capabilities.h"
#include "quroui_conversation/skill_snapshot.h"
#include "quroui_runtime/node_runtime/managed.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::conversation {
namespace {

namespace mcp_step {

using api_types::ConversationMcpStatus;
using api_types::ConversationMcpStatusKind;
using api_types::SessionMcpServer;
using db::models::McpServerRow;

constexpr std::string_view kSelectedIdsKey = "selected_mcp_server_ids";
constexpr std::string_view kSelectedSessionKey = "selected_session_mcp_servers";

ConversationMcpStatus loaded(std::string id, std::string name) {
  return {std::move(id), std::move(name), ConversationMcpStatusKind::Loaded, std::nullopt};
}
ConversationMcpStatus failed(std::string id, std::string name, std::string reason) {
  return {std::move(id), std::move(name), ConversationMcpStatusKind::Failed, std::move(reason)};
}
ConversationMcpStatus unsupported(std::string id, std::string name, std::string_view transport) {
  return {std::move(id), std::move(name), ConversationMcpStatusKind::Unsupported,
          fmt::format("transport '{}' is not supported by this agent", transport)};
}

// The policy flag of a transport name; unknown names are never supported.
bool policy_allows(const McpSupportPolicy& policy, std::string_view transport) {
  if (transport == "stdio") return policy.stdio;
  if (transport == "sse") return policy.sse;
  if (transport == "http") return policy.http;
  if (transport == "streamable_http") return policy.streamable_http;
  return false;
}

// A remote server is usable when its url has something besides white space;
// whether it answers is found out when the session starts.
ConversationMcpStatus judge_url(std::string id, std::string name, const std::string* url,
                                std::string_view reason_kind) {
  if (url != nullptr && !base::trim_unicode(*url).empty()) {
    return loaded(std::move(id), std::move(name));
  }
  return failed(std::move(id), std::move(name),
                fmt::format("{} transport is missing url", reason_kind));
}

ConversationMcpStatus judge_command(std::string id, std::string name, std::string_view command) {
  if (auto reason = validate_stdio_command(command)) {
    return failed(std::move(id), std::move(name), std::move(*reason));
  }
  return loaded(std::move(id), std::move(name));
}

// The status list keyed by server name: a later status of a name replaces
// the earlier one in its place, so the list shows each name once.
class StatusList {
 public:
  void upsert(ConversationMcpStatus status) {
    auto [it, inserted] = position_.try_emplace(status.name, statuses_.size());
    if (inserted) {
      statuses_.push_back(std::move(status));
    } else {
      statuses_[it->second] = std::move(status);
    }
  }
  const std::vector<ConversationMcpStatus>& statuses() const { return statuses_; }

 private:
  std::vector<ConversationMcpStatus> statuses_;
  std::unordered_map<std::string, std::size_t> position_;
};

// The names in the order first seen, each once.
class NameList {
 public:
  void add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::set<std::string> seen_;
};

// The configured servers the conversation carries: the selected ones
// (disabled and soft-deleted included) or, without a selection, the enabled
// active ones; never builtin servers; oldest first, each once.
base::Task<ConversationResult<std::vector<McpServerRow>>> load_repo_servers(
    db::IMcpServerRepository& repo, const std::optional<std::vector<std::string>>& selection) {
  std::vector<McpServerRow> rows;
  if (selection) {
    std::vector<std::string> ids = *selection;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto loaded_rows = co_await repo.list_by_ids_any(std::move(ids));
    if (!loaded_rows) {
      co_return std::unexpected(ConversationError::internal(
          fmt::format("Failed to load selected MCP servers: {}", loaded_rows.error().message())));
    }
    rows = std::move(*loaded_rows);
    // The repository answers in the order of the ids asked for; the
    // conversation lists its servers in the order they were configured.
    std::stable_sort(rows.begin(), rows.end(), [](const McpServerRow& a, const McpServerRow& b) {
      return a.created_at < b.created_at;
    });
  } else {
    auto listed = co_await repo.list();
    if (!listed) {
      co_return std::unexpected(ConversationError::internal(
          fmt::format("Failed to list MCP servers: {}", listed.error().message())));
    }
    rows = std::move(*listed);
  }
  std::erase_if(rows, [&](const McpServerRow& row) {
    if (row.builtin) return true;
    if (selection) {
      return std::find(selection->begin(), selection->end(), row.id) == selection->end();
    }
    return !row.enabled;
  });
  co_return rows;
}

std::string_view session_transport_name(const api_types::SessionMcpTransport& transport) {
  return std::visit(
      [](const auto& t) -> std::string_view {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, api_types::SessionMcpStdio>) return "stdio";
        if constexpr (std::is_same_v<T, api_types::SessionMcpSse>) return "sse";
        if constexpr (std::is_same_v<T, api_types::SessionMcpHttp>) return "http";
        if constexpr (std::is_same_v<T, api_types::SessionMcpStreamableHttp>) {
          return "streamable_http";
        }
      },
      static_cast<const api_types::SessionMcpTransport::variant&>(transport));
}

}  // namespace mcp_step
}  // namespace

std::optional<std::string> validate_stdio_command(std::string_view command) {
  std::string_view trimmed = base::trim_unicode(command);
  if (trimmed.empty()) return std::string("stdio transport is missing command");
  namespace node = runtime::node_runtime;
  auto probe = node::probe_runtime_command(trimmed);
  switch (probe.kind) {
    case node::RuntimeCommandProbe::Kind::ExplicitPath: {
      std::error_code ec;
      // A relative path counts from the server's working directory, as the
      // process builder will start it.
      if (!std::filesystem::exists(std::filesystem::path(trimmed), ec)) {
        return fmt::format("command '{}' does not exist", trimmed);
      }
      return std::nullopt;
    }
    case node::RuntimeCommandProbe::Kind::ManagedTool: {
      auto [detail, supported] = node::probe_support();
      if (!supported) return fmt::format("command '{}' is unavailable: {}", trimmed, detail);
      return std::nullopt;
    }
    case node::RuntimeCommandProbe::Kind::PathLookup:
      if (!runtime::resolve_command_path(trimmed)) {
        return fmt::format("command '{}' was not found in PATH", trimmed);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

api_types::ConversationMcpStatus classify_repo_mcp_status(const db::models::McpServerRow& row,
                                                          const McpSupportPolicy& policy) {
  using namespace mcp_step;
  const std::string& transport = row.transport_type;
  if (!policy_allows(policy, transport)) return unsupported(row.id, row.name, transport);
  auto config = base::parse_json(row.transport_config);
  if (!config) {
    return failed(row.id, row.name,
                  fmt::format("invalid transport config: {}", config.error().message));
  }
  const base::Json& value = config->value;
  if (transport == "stdio") {
    const std::string* command = base::string_member(value, "command");
    if (command == nullptr) return failed(row.id, row.name, "stdio transport is missing command");
    return judge_command(row.id, row.name, *command);
  }
  // Stored rows know one HTTP transport; a streamable one is reported under
  // that name.
  return judge_url(row.id, row.name, base::string_member(value, "url"),
                   transport == "sse" ? "sse" : "http");
}

api_types::ConversationMcpStatus classify_session_mcp_status(
    const api_types::SessionMcpServer& server, const McpSupportPolicy& policy) {
  using namespace mcp_step;
  std::string_view kind = session_transport_name(server.transport);
  if (!policy_allows(policy, kind)) return unsupported(server.id, server.name, kind);
  if (const auto* stdio = std::get_if<api_types::SessionMcpStdio>(&server.transport)) {
    return judge_command(server.id, server.name, stdio->command);
  }
  const std::string* url = std::visit(
      [](const auto& t) -> const std::string* {
        if constexpr (requires { t.url; }) {
          return &t.url;
        } else {
          return nullptr;
        }
      },
      static_cast<const api_types::SessionMcpTransport::variant&>(server.transport));
  return judge_url(server.id, server.name, url, kind);
}

base::Task<ConversationResult<McpSupportPolicy>> resolve_acp_mcp_support_policy(
    const base::Json& extra, db::IAgentMetadataRepository& agent_metadata) {
  const std::string* agent_id = base::string_member(extra, "agent_id");
  const std::string* backend = base::string_member(extra, "backend");
  const std::string* source = base::string_member(extra, "agent_source");
  const std::string_view agent_source =
      source != nullptr ? std::string_view(*source) : std::string_view("builtin");

  std::expected<std::optional<db::models::AgentMetadataRow>, db::DbError> found;
  if (agent_id != nullptr && !agent_id->empty()) {
    auto lookup = agent_metadata.get(*agent_id);
    found = co_await std::move(lookup);
  } else if (agent_source == "builtin" && backend != nullptr && !backend->empty()) {
    auto lookup = agent_metadata.find_builtin_by_backend(*backend);
    found = co_await std::move(lookup);
  } else {
    co_return McpSupportPolicy{};
  }
  if (!found) {
    co_return std::unexpected(ConversationError::internal(
        fmt::format("agent_metadata lookup: {}", found.error().message())));
  }
  if (!*found || !(*found)->agent_capabilities) co_return McpSupportPolicy{};
  auto capabilities = base::parse_json(*(*found)->agent_capabilities);
  if (!capabilities) co_return McpSupportPolicy{};
  auto flags = common::parse_acp_mcp_capabilities(capabilities->value);
  co_return McpSupportPolicy{
      .stdio = flags.stdio, .http = flags.http, .sse = flags.sse, .streamable_http = flags.http};
}

base::Task<ConversationResult<void>> select_conversation_mcp_servers(
    base::Json& extra, std::optional<std::vector<std::string>> assistant_mcp_ids,
    db::IAgentMetadataRepository& agent_metadata,
    std::shared_ptr<db::IMcpServerRepository> mcp_servers) {
  co_await quroui::runtime::process_path_ready();
  using namespace mcp_step;
  if (!extra.is_object()) {
    co_return std::unexpected(ConversationError::internal("extra is not a JSON object"));
  }

  // An explicit selection, even an empty or unreadable one, overrides the
  // assistant's: the caller chose to attach exactly these.
  std::optional<std::vector<std::string>> selection;
  if (extra.contains(kSelectedIdsKey)) {
    selection = take_string_array(extra, {kSelectedIdsKey});
  } else if (assistant_mcp_ids && !assistant_mcp_ids->empty()) {
    selection = std::move(*assistant_mcp_ids);
  }

  std::optional<std::vector<SessionMcpServer>> session_servers;
  if (auto it = extra.find(kSelectedSessionKey); it != extra.end()) {
    base::Json value = std::move(*it);
    extra.erase(it);
    auto read = base::read_value<std::vector<SessionMcpServer>>(value);
    if (!read) {
      co_return std::unexpected(ConversationError::bad_request(
          fmt::format("Invalid selected_session_mcp_servers: {}", read.error().message)));
    }
    session_servers = std::move(*read);
  }

  auto policy = co_await resolve_acp_mcp_support_policy(extra, agent_metadata);
  if (!policy) co_return std::unexpected(std::move(policy.error()));

  std::vector<McpServerRow> rows;
  if (mcp_servers) {
    auto loaded_rows = co_await load_repo_servers(*mcp_servers, selection);
    if (!loaded_rows) co_return std::unexpected(std::move(loaded_rows.error()));
    rows = std::move(*loaded_rows);
  }

  base::Json ids = base::Json::array();
  NameList names;
  StatusList statuses;
  for (const McpServerRow& row : rows) {
    ids.push_back(row.id);
    names.add(row.name);
    statuses.upsert(classify_repo_mcp_status(row, *policy));
  }
  if (session_servers) {
    for (const SessionMcpServer& server : *session_servers) {
      names.add(server.name);
      statuses.upsert(classify_session_mcp_status(server, *policy));
    }
  }

  extra["mcp_server_ids"] = std::move(ids);
  extra["mcp_servers"] = names.names();
  extra["mcp_statuses"] = base::to_value(statuses.statuses());
  if (session_servers) extra["session_mcp_servers"] = base::to_value(*session_servers);
  co_return ConversationResult<void>{};
}

}  // namespace quroui::conversation
