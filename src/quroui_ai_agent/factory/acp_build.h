// The ACP agent build: from the ACP half of a conversation's build options
// to a running agent whose first session is open.
//
// In order: the catalogue row (by the settings' agent_id, else the builtin
// row of their backend); the guide server default; the launch command (the
// managed bridge for the builtin claude and codex rows, else the row's
// command, node/npm/npx on the managed runtime); the cc-switch provider
// variables for claude; the user's and the conversation's MCP servers the
// agent's transports allow; the session parameters; the agent itself
// (spawn and handshake; its session events go to the session sync from
// the start, so a chatty agent never stalls on a full queue); the
// handshake's capabilities to the catalogue; the permission handler, the
// session event tracker and the catalogue forwarder; the stored session
// id; and the warm-up, bounded by the agent's control-request limit. A
// build that fails after the agent started stops it before the error is
// returned, so nothing of it is left running.
//
// Log lines use the target "quroui_ai_agent::factory::acp".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/error.h"
#include "quroui_api_types/agent_command.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

struct AgentFactoryDeps;

inline constexpr std::string_view kAcpBuildTarget = "quroui_ai_agent::factory::acp";

// Builds and warms up the ACP agent of `conversation_id`. Errors (all
// BadRequest unless the agent's own): "ACP agent requires either agent_id
// or backend in extra"; "Agent '{name}' requires `{binary}` to be installed
// and available on PATH"; "Agent '{name}' CLI unavailable: {why}"; "Agent
// '{name}' has no spawn command configured"; the agent's start or warm-up
// error; Timeout "ACP session warm-up timed out after {n}s".
base::Task<std::expected<AgentInstance, AgentError>> build_acp_agent(
    AcpSessionBuildContext ctx, std::string conversation_id, std::string workspace,
    bool custom_workspace, std::shared_ptr<const AgentFactoryDeps> deps);

// The launch command of `row` for a conversation working in `workspace`:
// the managed bridge (claude-agent-acp, codex-acp) on the managed Node
// runtime for the builtin claude and codex rows, with the row's env first
// and the folder of the row's own binary put in front of PATH; else the
// row's command resolved (node, npm and npx on the managed runtime), its
// resolved arguments before the row's and the row's env before the
// resolved environment. Install progress goes to the conversation through
// `deps.broadcaster`.
base::Task<std::expected<api_types::CommandSpec, AgentError>> resolve_agent_command_spec(
    const api_types::AgentMetadata& row, std::string conversation_id, std::string workspace,
    std::shared_ptr<const AgentFactoryDeps> deps);

}  // namespace quroui::ai_agent
