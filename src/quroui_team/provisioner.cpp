#include "quroui_team/provisioner.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/constants.h"
#include "quroui_common/id.h"

namespace quroui::team {

namespace {

constexpr std::string_view kProvisioningTarget = "quroui_team::provisioning";

constexpr std::array<std::string_view, 17> kAcpBackendNames = {
    "qwen",   "kimi",   "vibe",   "kiro",   "snow",   "codex",   "droid",    "goose",    "qoder",
    "claude", "gemini", "auggie", "cursor", "hermes", "copilot", "opencode", "codebuddy"};

// Agent types other than acp that older conversations may carry.
constexpr std::array<std::string_view, 6> kRetiredAgentTypes = {
    "openclaw-gateway", "nanobot", "remote", "qurors", "gemini", "codex"};

std::string provisioning_role_text(TeammateRole role) { return std::string(to_string(role)); }

}  // namespace

TeamAgent new_team_slot(std::string name, std::string_view role_text, bool force_lead,
                        std::string backend, std::string model,
                        std::optional<std::string> custom_agent_id) {
  const bool lead = force_lead || role_text == "lead" || role_text == "leader";
  return TeamAgent{.slot_id = common::generate_id(),
                   .name = std::move(name),
                   .role = lead ? TeammateRole::Lead : TeammateRole::Teammate,
                   .conversation_id = "",
                   .backend = std::move(backend),
                   .model = std::move(model),
                   .custom_agent_id = std::move(custom_agent_id),
                   .status = std::nullopt,
                   .conversation_type = std::nullopt,
                   .cli_path = std::nullopt};
}

TeamResult<common::AgentType> parse_agent_type(std::string_view backend) {
  for (const auto name : kAcpBackendNames) {
    if (backend == name) return common::AgentType::Acp;
  }
  if (backend == "acp") return common::AgentType::Acp;
  for (const auto name : kRetiredAgentTypes) {
    if (backend == name) {
      return std::unexpected(TeamError::InvalidRequest(
          "This agent type is no longer supported for new conversations."));
    }
  }
  return std::unexpected(TeamError::InvalidRequest("unsupported backend: " + std::string(backend)));
}

base::Task<TeamResult<ProvisionedConversation>> TeamAgentProvisioner::create_or_adopt_conversation(
    SlotProvisioning slot) {
  base::Json extra = base::Json::object();
  extra["teamId"] = slot.team_id;
  extra["slot_id"] = slot.slot_id;
  extra["role"] = provisioning_role_text(slot.role);
  extra["backend"] = slot.backend;
  extra["session_mode"] = std::string(common::full_auto_session_mode(slot.backend));
  auto agent_type = parse_agent_type(slot.backend);
  if (!agent_type) co_return std::unexpected(agent_type.error());
  extra["current_model_id"] = slot.model;
  if (slot.custom_agent_id) {
    // The agent build finds a custom agent's row by agent_id only; without
    // it a custom slot (backend "acp") names no agent and never starts.
    extra["agent_id"] = *slot.custom_agent_id;
    extra["custom_agent_id"] = *slot.custom_agent_id;
    extra["preset_assistant_id"] = *slot.custom_agent_id;
  }
  if (slot.workspace) inherit_team_workspace(extra, *slot.workspace);

  if (slot.conversation_id) {
    // The old values are read before anything is written, so a creation
    // that fails later can give them back.
    std::optional<base::Json> restore_patch;
    auto before = co_await port_->conversation_extra(*slot.conversation_id);
    if (before && *before) {
      base::Json patch = base::Json::object();
      for (const auto& [key, value] : extra.items()) {
        auto old = (*before)->is_object() ? (*before)->find(key) : (*before)->end();
        patch[key] = old != (*before)->end() ? *old : base::Json(nullptr);
      }
      restore_patch = std::move(patch);
    }
    TeamConversationAdoptRequest adopt{
        .conversation_id = *slot.conversation_id, .extra = extra, .user_id = slot.user_id};
    auto adopted = co_await port_->adopt_team_conversation(std::move(adopt));
    if (!adopted) co_return std::unexpected(adopted.error());
    base::log::info(kProvisioningTarget, "Team agent provisioned",
                    {{"team_id", slot.team_id},
                     {"slot_id", slot.slot_id},
                     {"conversation_id", *slot.conversation_id},
                     {"outcome", std::string("adopted")}});
    co_return ProvisionedConversation{.conversation_id = *slot.conversation_id,
                                      .workspace = slot.workspace,
                                      .created = false,
                                      .restore_patch = std::move(restore_patch)};
  }
  extra["provider_id"] = slot.backend;
  TeamConversationCreateRequest create{.user_id = slot.user_id,
                                       .name = slot.name,
                                       .model = std::nullopt,
                                       .extra = std::move(extra),
                                       .agent_type = common::AgentType::Acp};
  auto created = co_await port_->create_team_conversation(std::move(create));
  if (!created) co_return std::unexpected(created.error());
  base::log::info(kProvisioningTarget, "Team agent provisioned",
                  {{"team_id", slot.team_id},
                   {"slot_id", slot.slot_id},
                   {"conversation_id", created->first},
                   {"outcome", std::string("created")}});
  co_return ProvisionedConversation{.conversation_id = created->first,
                                    .workspace = created->second,
                                    .created = true,
                                    .restore_patch = std::nullopt};
}

base::Task<TeamResult<std::string>> TeamAgentProvisioner::resolve_initial_leader_workspace(
    std::string team_id, std::string lead_conversation_id,
    std::optional<std::string> lead_workspace, ProvisioningTrail& trail) {
  if (lead_workspace) {
    const auto trimmed = base::trim_unicode(*lead_workspace);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  auto stored = co_await port_->conversation_workspace(lead_conversation_id);
  if (!stored) co_return std::unexpected(stored.error());
  if (*stored) {
    const auto trimmed = base::trim_unicode(**stored);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  auto temp = co_await port_->create_team_temp_workspace(team_id);
  if (!temp) co_return std::unexpected(temp.error());
  trail.temp_workspace = *temp;
  base::Json lead_patch = base::Json::object();
  lead_patch["workspace"] = *temp;
  auto patched = co_await port_->patch_runtime_config(lead_conversation_id, std::move(lead_patch));
  if (!patched) {
    base::log::warn(kProvisioningTarget,
                    "failed to patch leader workspace during initial team provisioning",
                    {{"team_id", team_id},
                     {"conversation_id", lead_conversation_id},
                     {"error", patched.error().to_string()}});
  }
  co_return *temp;
}

base::Task<TeamResult<InitialAgents>> TeamAgentProvisioner::provision_initial_agents(
    std::string user_id, std::string team_id, std::vector<api_types::TeamAgentInput> agents,
    std::optional<std::string> explicit_workspace) {
  InitialAgents out;
  out.agents.reserve(agents.size());
  std::optional<TeamError> failure;
  for (std::size_t i = 0; i < agents.size() && !failure; ++i) {
    const auto& input = agents[i];
    const bool first = i == 0;
    TeamAgent agent = new_team_slot(input.name, input.role, first, input.backend, input.model,
                                    input.custom_agent_id);
    SlotProvisioning slot{
        .user_id = user_id,
        .team_id = team_id,
        .slot_id = agent.slot_id,
        .name = input.name,
        .backend = input.backend,
        .model = input.model,
        .custom_agent_id = input.custom_agent_id,
        .conversation_id = input.conversation_id,
        .workspace = first ? explicit_workspace : std::optional<std::string>(out.workspace),
        .role = agent.role};
    auto provisioned = co_await create_or_adopt_conversation(std::move(slot));
    if (!provisioned) {
      failure = provisioned.error();
      break;
    }
    (provisioned->created ? out.trail.created_conversations : out.trail.adopted_conversations)
        .push_back(provisioned->conversation_id);
    if (!provisioned->created) {
      out.trail.adopted_restores.push_back(
          {.conversation_id = provisioned->conversation_id,
           .restore_patch = std::move(provisioned->restore_patch)});
    }
    agent.conversation_id = provisioned->conversation_id;
    if (first) {
      out.lead_slot_id = agent.slot_id;
      if (explicit_workspace) {
        out.workspace = *explicit_workspace;
      } else {
        auto workspace = co_await resolve_initial_leader_workspace(
            team_id, agent.conversation_id, provisioned->workspace, out.trail);
        if (!workspace) {
          failure = workspace.error();
          break;
        }
        out.workspace = std::move(*workspace);
      }
    }
    out.agents.push_back(std::move(agent));
  }
  if (failure) {
    co_await undo(user_id, std::move(out.trail));
    co_return std::unexpected(std::move(*failure));
  }
  base::log::info(
      kProvisioningTarget, "Team agents provisioned",
      {{"team_id", team_id},
       {"count", out.agents.size()},
       {"workspace_source", explicit_workspace ? "user_supplied" : "auto_from_leader"}});
  co_return out;
}

base::Task<TeamResult<void>> TeamAgentProvisioner::write_team_mcp_runtime_config(
    TeamAgent slot, api_types::TeamMcpStdioConfig config) {
  base::Json patch{{"team_mcp_stdio_config", base::to_value(config)},
                   {"session_mode", std::string(common::full_auto_session_mode(slot.backend))}};
  auto written = co_await port_->patch_runtime_config(slot.conversation_id, std::move(patch));
  if (!written) {
    co_return std::unexpected(
        TeamError::InvalidRequest("failed to persist team_mcp_stdio_config for " + slot.slot_id +
                                  ": " + written.error().to_string()));
  }
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamAgentProvisioner::attach_agent_process(
    std::string user_id, TeamAgent slot, api_types::TeamMcpStdioConfig config,
    std::shared_ptr<TeamAgentProcessPort> processes) {
  auto writing = write_team_mcp_runtime_config(slot, std::move(config));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  auto restarting = processes->restart_agent(std::move(user_id), slot.conversation_id);
  auto restarted = co_await std::move(restarting);
  if (!restarted) {
    co_return std::unexpected(TeamError::InvalidRequest(
        "failed to warm up rebuilt agent " + slot.slot_id + ": " + restarted.error().to_string()));
  }
  base::log::info(kProvisioningTarget, "Team agent provisioner attached runtime process",
                  {{"slot_id", slot.slot_id}, {"conversation_id", slot.conversation_id}});
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamAgentProvisioner::update_session_mode_seed(
    std::string conversation_id, std::string mode) {
  base::Json patch{{"session_mode", mode}};
  auto patching = port_->patch_runtime_config(conversation_id, std::move(patch));
  auto patched = co_await std::move(patching);
  if (!patched) {
    co_return std::unexpected(TeamError::InvalidRequest("failed to persist session_mode for " +
                                                        conversation_id + ": " +
                                                        patched.error().to_string()));
  }
  auto saving = port_->save_acp_runtime_mode(conversation_id, std::move(mode));
  auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(TeamError::InvalidRequest("failed to persist ACP runtime mode for " +
                                                        conversation_id + ": " +
                                                        saved.error().to_string()));
  }
  co_return TeamResult<void>{};
}

base::Task<void> TeamAgentProvisioner::undo(std::string user_id, ProvisioningTrail trail) {
  for (const auto& conversation_id : trail.created_conversations) {
    auto deleted = co_await port_->delete_team_conversation(user_id, conversation_id);
    if (!deleted) {
      base::log::warn(
          kProvisioningTarget, "failed to delete a team conversation while undoing",
          {{"conversation_id", conversation_id}, {"error", deleted.error().to_string()}});
    }
  }
  for (auto& adopted : trail.adopted_restores) {
    std::optional<std::string> failure;
    if (!adopted.restore_patch) {
      failure = "its earlier keys were not read";
    } else {
      auto restored = co_await port_->patch_runtime_config(adopted.conversation_id,
                                                           std::move(*adopted.restore_patch));
      if (!restored) failure = restored.error().to_string();
    }
    if (failure) {
      base::log::warn(kProvisioningTarget, "adopted conversation keeps its team keys after undo",
                      {{"conversation_id", adopted.conversation_id}, {"error", *failure}});
    }
  }
  if (trail.temp_workspace) {
    std::error_code ec;
    std::filesystem::remove_all(*trail.temp_workspace, ec);
    if (ec) {
      base::log::warn(kProvisioningTarget, "failed to remove a temporary team workspace",
                      {{"workspace", *trail.temp_workspace}, {"error", ec.message()}});
    }
  }
}

}  // namespace quroui::team
