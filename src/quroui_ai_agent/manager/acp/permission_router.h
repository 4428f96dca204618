// Routing an ACP agent's permission requests to the user.
//
// Before an ACP agent runs certain tools it asks its client for permission
// ("session/request_permission"). The connection hands each request, with a
// one-shot reply, to the agent's PermissionRouter over the permission
// queue and waits for the answer without any time limit. The router either
// answers at once (calls of the team or guide MCP server this program
// injected into the session) or parks the request as a pending
// confirmation, announces it with an `acp_permission` event, and answers
// when the user confirms, when the agent is cancelled or killed
// (cancel_all), or when a newer request reuses its call id.
//
//   auto router = std::make_shared<PermissionRouter>(std::move(perm_rx),
//                                                    TeamMcpTrust::from_build_extra(extra));
//   co_spawn(executor, PermissionRouter::start(router, runtime), detached);
//   ...
//   router->confirm(call_id, "allow-once", conversation_id);
//
// Trust: every name in a permission request (the tool call's title, its
// raw input) may be written by the model driving the agent, so a name
// counts only in the form the agent itself writes for an MCP tool call:
//  - the MCP tool title "mcp__<server>__<tool>" (Claude Code; a tool the
//    model can only name by calling it), whose server any "server_name" of
//    the raw input must repeat;
//  - the raw input's "server_name" under the fixed approval title of
//    codex-acp ("Approve MCP tool call"), which the adapter writes from the
//    MCP call itself;
//  - the tool call's _meta["gemini-cli"].mcp.server_name (Gemini CLI).
// A "server_name" in the raw input of any other call (a shell command's
// arguments, say) earns nothing. Only a server the backend itself injected
// into this session, and that no other server of the session shadows, is
// approved without asking.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/json.h"
#include "base/oneshot.h"
#include "base/queue.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/protocol/acp/acp_protocol.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_common/types.h"

namespace quroui::ai_agent {

// The server names under which the agent factory injects the team MCP
// bridge and the guide MCP bridge into an agent's session.
inline constexpr std::string_view kTeamMcpServerName = "quroui-team";
inline constexpr std::string_view kGuideMcpServerName = "quroui-team-guide";

// The title codex-acp gives every MCP tool call it asks about; the server
// is then named by the raw input's "server_name".
inline constexpr std::string_view kCodexMcpApprovalTitle = "Approve MCP tool call";

// Which MCP servers of one session are the program's own, decided from
// server-owned data only. A name is trusted when the backend injected a
// server under it and no other server handed to the session bears the same
// name (an agent cannot tell two same-named servers apart, so a user entry
// named like the team server withdraws the trust).
class TeamMcpTrust {
 public:
  // Trusts nothing.
  TeamMcpTrust() = default;
  // `injected`: names of the servers the backend injected; `other_servers`:
  // names of every other MCP server handed to the session.
  TeamMcpTrust(std::vector<std::string> injected, const std::vector<std::string>& other_servers);

  // From the conversation's build extras: the team server when
  // `team_mcp_stdio_config` is present, the guide server when
  // `guide_mcp_config` is; the other servers are `session_mcp_servers` plus
  // `other_servers` (the names of servers resolved from elsewhere, such as
  // the user's configured MCP servers).
  static TeamMcpTrust from_build_extra(const api_types::AcpBuildExtra& extra,
                                       std::vector<std::string> other_servers = {});

  bool trusts(std::string_view server_name) const;

 private:
  std::vector<std::string> trusted_;
};

// The parts of an MCP tool title "mcp__<server>__<tool>". The server is the
// text up to the first "__" after the prefix; the tool is the rest.
struct McpToolTitle {
  std::string_view server;
  std::string_view tool;
};

// The parts of `title` when it has that form with a non-empty server and a
// tool made only of ASCII letters, digits, '_' and '-' (so that a shell
// command line that merely starts like a tool title does not read as one);
// nothing otherwise.
std::optional<McpToolTitle> parse_mcp_tool_title(std::string_view title);

// The MCP server whose tool `request` asks about, read from the agent's own
// wire form (see Trust above), in this order: the MCP tool title, whose
// server a raw input "server_name" must repeat; the raw input's
// "server_name" under codex-acp's approval title; Gemini CLI's
// _meta["gemini-cli"].mcp.server_name. Nothing when no form names a server,
// when the claims disagree, or when a raw input "server_name" is empty, not
// a string, or stands beside any other title.
std::optional<std::string> extract_mcp_server_name(const acp::RequestPermissionRequest& request);

// The option to answer `request` with without asking the user, if it may be
// auto-approved: `extract_mcp_server_name` names a server `trust` trusts.
// The option is chosen by kind, whatever its id: the first of kind
// allow_always, else the first of kind allow_once; with neither, the user
// is asked.
std::optional<std::string> auto_approve_option_id(const acp::RequestPermissionRequest& request,
                                                  const TeamMcpTrust& trust);

// The option id in the user's answer to a confirmation: a string, or an
// object whose first present key of "option_id", "optionId", "value" holds
// a string. Anything else is BadRequest "ACP confirmation requires an
// option_id string".
std::expected<std::string, AgentError> confirmation_option_id(const base::Json& data);

// A question waiting for the user: what is shown, the options the agent
// offered (with their kinds), and the reply the waiting ACP request is
// answered through.
struct PendingPermission {
  common::Confirmation confirmation;
  std::vector<acp::PermissionOption> options;
  base::OneshotSender<acp::PermissionDecision> reply;
};

// One per ACP agent. Shared between the router task and the agent's
// callers; every member may be called from any thread concurrently with
// the task.
class PermissionRouter {
 public:
  PermissionRouter(base::QueueReceiver<acp::PermissionRequest> requests, TeamMcpTrust trust);
  PermissionRouter(const PermissionRouter&) = delete;
  PermissionRouter& operator=(const PermissionRouter&) = delete;

  // The router task: handles the requests one by one, in arrival order,
  // until the queue closes. Each request touches the agent's last activity.
  // An auto-approved one is answered at once (INFO "ACP team MCP permission
  // auto-approved"), with no event and nothing pending. Any other becomes
  // pending under its call id (the tool call id), replacing and cancelling
  // an older question of the same call id, and is announced as an
  // `acp_permission` event in its request form. When nobody at all is
  // subscribed to the agent's events the question could never be answered,
  // so it is withdrawn and answered cancelled. Meant to be started once.
  static base::Task<void> start(std::shared_ptr<PermissionRouter> router, AgentRuntime runtime);

  // A question of the backend's own (not the agent's) asked the same way:
  // pending under its call id and announced as an `acp_permission` event.
  // The user's answer; cancelled when it is withdrawn as an agent's
  // question would be (cancel_all, a newer question of its call id, nobody
  // subscribed). No time limit.
  static base::Task<acp::PermissionDecision> ask(std::shared_ptr<PermissionRouter> router,
                                                 AgentRuntime runtime,
                                                 acp::RequestPermissionRequest request);

  // Copies of the pending confirmations, in no defined order.
  std::vector<common::Confirmation> get_confirmations() const;

  // Answers the question of `call_id` with `option_id` and forgets it; with
  // `always_allow`, an allowing answer is given as the question's first
  // allow-always option instead. BadRequest "Pending ACP permission not
  // found: {call_id}" when nothing is pending under it (never was, already
  // answered, cancelled); BadRequest "Pending ACP permission expired:
  // {call_id}" when the request no longer waits for an answer (the
  // question is forgotten all the same). An `option_id` the question did
  // not offer, or `always_allow` on a question without an allow-always
  // option, is a BadRequest naming the offered values, and the question
  // stays open. `conversation_id` is only logged.
  std::expected<void, AgentError> confirm(std::string_view call_id, std::string option_id,
                                          bool always_allow, std::string_view conversation_id);

  // Answers every pending question with cancelled and forgets them all; no
  // event is sent.
  void cancel_all();

 private:
  // Parks `request` with its reply and announces it (see start).
  base::Task<void> announce(AgentRuntime& runtime, const acp::RequestPermissionRequest& request,
                            base::OneshotSender<acp::PermissionDecision> reply);
  // Parks `pending` under `call_id`; an older question of that id is
  // answered cancelled.
  void park(std::string call_id, PendingPermission pending);
  // Takes the question of `call_id` out, if there is one.
  std::optional<PendingPermission> take(std::string_view call_id);

  const TeamMcpTrust trust_;
  // Held by the router task for its whole life: one consumer only.
  base::AsyncMutex requests_mutex_;
  base::QueueReceiver<acp::PermissionRequest> requests_;
  // Held only for single map operations, never across a wait.
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, PendingPermission> pending_;
};

}  // namespace quroui::ai_agent
