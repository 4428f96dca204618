// The MCP servers an ACP agent receives in "session/new": the user's
// configured servers (the `mcp_servers` table) and the conversation's own
// session servers, converted into the Agent Client Protocol's `mcpServers`
// entries, plus the launch and PATH helpers the agent build shares with
// them.
//
//   const auto flags = agent_mcp_transports(row);
//   auto servers = co_await load_user_mcp_servers(repo, conversation_id,
//                                                 extra.mcp_server_ids, flags);
//   auto session = co_await load_session_mcp_servers(extra.session_mcp_servers,
//                                                    conversation_id, flags);
//
// MCP servers are optional ingredients of an agent: a server that cannot be
// offered is dropped with a WARN line and never fails the build. Stdio
// servers are launched like agents are: "node", "npm" and "npx" run on the
// managed Node runtime. A user or session server may not take the name of
// one of the backend's own bridges ("quroui-team", "quroui-team-guide"):
// those calls are approved without asking, so an impostor is dropped
// rather than allowed to shadow the real bridge. Log target
// "quroui_ai_agent::factory::acp".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_common/mcp_capabilities.h"
#include "quroui_db/models/mcp_server.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::ai_agent {

// The OAuth access token the user's login left for a server URL, none when
// there is none (or it can no longer be used).
using McpOAuthTokens = std::function<base::Task<std::optional<std::string>>(std::string url)>;

// An environment as name/value pairs, applied in order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The MCP transports `agent` takes: stdio only when its handshake carries no
// agent capabilities, otherwise parse_acp_mcp_capabilities of them.
// Streamable HTTP servers go where `http` is set.
common::AcpMcpCapabilities agent_mcp_transports(const api_types::AgentMetadata& agent);

// The user's configured servers the agent can take, in the repository's
// order. With `selection` (the conversation's `mcp_server_ids`), exactly
// the selected rows, enabled or not, deleted or not (an id selected twice
// counts once); without, the enabled active rows. Built-in rows are never
// taken; a row whose transport `flags` lack is dropped with WARN "user_mcp:
// transport unsupported by ACP agent; skipping", one that does not convert
// (row_to_sdk_mcp_server) with WARN "user_mcp: failed to convert row;
// skipping". A repository error gives no servers and WARN "user_mcp: list()
// failed; skipping injection"; a null `repository` none, silently.
// INFO "user_mcp: injected into session/new" (count) when at least one
// server is returned.
//
// A remote server whose configuration has no Authorization header gets
// "Authorization: Bearer <token>" when `oauth_tokens` gives a token for its
// URL (the user logged in to it).
base::Task<std::vector<acp::McpServer>> load_user_mcp_servers(
    std::shared_ptr<db::IMcpServerRepository> repository, std::string conversation_id,
    std::optional<std::vector<std::string>> selection, common::AcpMcpCapabilities flags,
    McpOAuthTokens oauth_tokens = {});

// The rows of the user's servers an agent of any kind is offered, in the
// repository's order: with `selection`, exactly the selected rows, enabled
// or not, deleted or not (an id selected twice counts once); without, the
// enabled active rows; built-in rows never. A repository error gives none
// and WARN "user_mcp: list() failed; skipping injection" under
// `log_target`; a null `repository` none, silently.
base::Task<std::vector<db::models::McpServerRow>> offered_user_mcp_rows(
    std::shared_ptr<db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> selection, std::string conversation_id,
    std::string log_target);

// WARN `message` under `log_target` for a user or session server that
// could not be converted (conversation_id, server_id, server_name, error).
void warn_unconverted_mcp_server(std::string_view log_target, std::string_view message,
                                 const std::string& conversation_id, const std::string& server_id,
                                 const std::string& server_name, const std::string& error);

// The conversation's session servers the agent can take, in order: one whose
// transport `flags` lack is dropped with WARN "session_mcp: transport
// unsupported by ACP agent; skipping", one that does not convert
// (session_server_to_sdk_mcp_server) with WARN "session_mcp: failed to
// convert session snapshot; skipping". Duplicates of user servers stay.
base::Task<std::vector<acp::McpServer>> load_session_mcp_servers(
    std::vector<api_types::SessionMcpServer> servers, std::string conversation_id,
    common::AcpMcpCapabilities flags);

// One `mcp_servers` row as an ACP entry named like the row, from its
// `transport_type` and its `transport_config` JSON ("url", "headers",
// "command", "args", "env"; other keys ignored): "sse" gives an sse entry,
// "http" and "streamable_http" an http entry, "stdio" a stdio entry whose
// launch ensure_stdio_launch prepares (args: the string elements of "args";
// env: the string members of "env", by name). Errors: "invalid
// transport_config JSON: <parser message>", "sse: missing url", "http:
// missing url", "stdio: missing command" (an empty string counts as
// present), the launch error, a header value's unset reference
// (runtime::expand_env_references), or the reserved-name error.
base::Task<std::expected<acp::McpServer, std::string>> row_to_sdk_mcp_server(
    db::models::McpServerRow row);

// One session server as an ACP entry named like it; headers and env sorted
// by name. Errors: "http: missing url" / "sse: missing url" for an empty
// url, "stdio: missing command" for an empty command, the launch error, a
// header value's unset reference, or the reserved-name error.
base::Task<std::expected<acp::McpServer, std::string>> session_server_to_sdk_mcp_server(
    api_types::SessionMcpServer server);

// The error text for a user or session server named like one of the
// backend's own bridges; nothing for any other name.
std::optional<std::string> reserved_mcp_server_name_error(std::string_view name);

// A row's `transport_config` JSON as every agent kind reads it: "url" and
// "command" when they are strings, the string members of a "headers"
// object, the string elements of an "args" array and the string members of
// an "env" object (by name); anything else is left out. Error: "invalid
// transport_config JSON: <parser message>".
struct McpRowTransportConfig {
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> command;
  std::vector<std::string> args;
  EnvPairs env;
};
std::expected<McpRowTransportConfig, std::string> parse_mcp_transport_config(std::string_view text);

// How a stdio MCP server is started.
struct StdioLaunch {
  std::string program;
  std::vector<std::string> args;
  EnvPairs env;

  friend bool operator==(const StdioLaunch&, const StdioLaunch&) = default;
};

// `command` resolved with ensure_runtime_command_with_reporter (progress of
// a managed Node runtime install going to `reporter`): the resolved
// program, the resolved arguments followed by `args`, and `env` (its
// values' references expanded, runtime::expand_env_references) followed by
// the resolved environment. The expansion's error ("environment variable X
// is not set") or the resolver's error text on failure.
base::Task<std::expected<StdioLaunch, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, EnvPairs env,
    runtime::node_runtime::NodeRuntimeProgressReporter reporter = {});

// The string members of a JSON object as headers, sorted by name then
// value; anything but an object (or null: absent) gives none.
std::vector<acp::HttpHeader> parse_headers(const base::Json* headers);

// Puts `directory` in front of the PATH of `env` when it is an existing
// directory: the directory, then the entries of `env`'s PATH (its last
// "PATH" pair, the one that takes effect) or, without one, of
// `backend_path`, with every later entry equal (by path components) to an
// earlier one dropped. The joined value replaces that pair's value or is
// appended as a new "PATH" pair. Nothing changes when an entry cannot be
// joined (it holds ':').
void prepend_path_entry(EnvPairs& env, const std::filesystem::path& directory,
                        std::optional<std::string_view> backend_path);

// As above with the backend process's own PATH.
void prepend_path_entry(EnvPairs& env, const std::filesystem::path& directory);

}  // namespace quroui::ai_agent
