// The MCP step of conversation creation: which of the user's configured MCP
// servers a new conversation carries, which extra servers the caller hands
// in for this conversation alone, and how each of them stands against the
// transports the conversation's agent can speak.
//
//   auto done = co_await select_conversation_mcp_servers(
//       extra, snapshot_mcp_ids, *agent_metadata_repo, service.mcp_server_repo());
//   if (!done) co_return std::unexpected(done.error());
//
// The step runs before the conversation row exists, so every failure ends
// creation with nothing stored. Servers that cannot be used are recorded
// with a status, never refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/conversation.h"
#include "quroui_conversation/error.h"
#include "quroui_db/models/mcp_server.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/mcp_server_repository.h"

namespace quroui::conversation {

// The transports the conversation's agent accepts. Without anything known
// about the agent, stdio only.
struct McpSupportPolicy {
  bool stdio = true;
  bool http = false;
  bool sse = false;
  bool streamable_http = false;

  friend bool operator==(const McpSupportPolicy&, const McpSupportPolicy&) = default;
};

// Runs the whole MCP step over the object `extra`, editing it in place:
//  - takes out "selected_mcp_server_ids" (present, whatever its value, makes
//    an explicit selection: a list of strings, else the empty list) and
//    "selected_session_mcp_servers" (must read as a list of
//    SessionMcpServer, else BadRequest "Invalid selected_session_mcp_servers:
//    {reader error}");
//  - without an explicit selection, a non-empty `assistant_mcp_ids` (the
//    preset assistant snapshot's resolved MCP ids; nullopt without a
//    snapshot) is the selection; with none at all every enabled server is
//    attached;
//  - resolves the agent's transport policy (resolve_acp_mcp_support_policy);
//  - with `mcp_servers` set, loads the selected rows (soft-deleted and
//    disabled included) or, without a selection, the enabled active rows,
//    oldest first, never builtin ones; Internal "Failed to load selected MCP
//    servers: {}" / "Failed to list MCP servers: {}" on a database error;
//    with `mcp_servers` null no repository server is attached;
//  - writes "mcp_server_ids" (ids of the attached rows), "mcp_servers"
//    (distinct names, first occurrence first), "mcp_statuses" (one status
//    per name, the last judged winning at the first's place) and, only when
//    "selected_session_mcp_servers" was given, "session_mcp_servers" (in full
//    form). These keys replace whatever the caller sent.
// A non-object `extra` is Internal (the pipeline makes it an object first).
// The references must stay valid until the task completes.
base::Task<ConversationResult<void>> select_conversation_mcp_servers(
    base::Json& extra, std::optional<std::vector<std::string>> assistant_mcp_ids,
    db::IAgentMetadataRepository& agent_metadata,
    std::shared_ptr<db::IMcpServerRepository> mcp_servers);

// The policy of the agent named by `extra`: by "agent_id" when it is a
// non-empty string (get), else, when "agent_source" is "builtin" (absent or
// not a string counts as "builtin") and "backend" a non-empty string, the
// first builtin row of that backend (find_builtin_by_backend), else no
// lookup. No lookup, no row, no capability text or text that is not JSON
// give the default policy; otherwise the row's capabilities decide
// (parse_acp_mcp_capabilities), streamable HTTP following http. Internal
// "agent_metadata lookup: {db error}" when the lookup fails.
base::Task<ConversationResult<McpSupportPolicy>> resolve_acp_mcp_support_policy(
    const base::Json& extra, db::IAgentMetadataRepository& agent_metadata);

// Whether a stdio server's command can be started here: nothing when it
// can, else the reason ("stdio transport is missing command", "command '{}'
// does not exist", "command '{}' is unavailable: {}", "command '{}' was not
// found in PATH"). The command is trimmed of Unicode white space first; a
// path is only checked for existence (relative to the working directory),
// node/npm/npx are accepted when the managed Node runtime supports this
// platform, any other name must be found by resolve_command_path. Blocking
// file-system calls.
std::optional<std::string> validate_stdio_command(std::string_view command);

// The status of one configured server: "unsupported" when its transport
// type is not one of stdio/sse/http/streamable_http or the policy refuses
// it; "failed" for an unreadable configuration, a missing command or url or
// a command that cannot be started; "loaded" otherwise. Id and name come
// from the row.
api_types::ConversationMcpStatus classify_repo_mcp_status(const db::models::McpServerRow& row,
                                                          const McpSupportPolicy& policy);

// The same judgement for a server handed in for this conversation only.
api_types::ConversationMcpStatus classify_session_mcp_status(
    const api_types::SessionMcpServer& server, const McpSupportPolicy& policy);

}  // namespace quroui::conversation
