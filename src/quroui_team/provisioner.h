// The conversations behind a team's agent slots: the backend rules, and the
// provisioner that creates or adopts one conversation per slot, fixes a new
// team's workspace and writes a slot's team MCP configuration. Every
// conversation operation goes through TeamConversationProvisioningPort; the
// provisioner holds nothing but that port and may be rebuilt at any time.
// Log target `quroui_team::provisioning`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_api_types/team.h"
#include "quroui_api_types/team_mcp.h"
#include "quroui_common/enums.h"
#include "quroui_team/error.h"
#include "quroui_team/ports.h"
#include "quroui_team/types.h"
#include "quroui_team/workspace.h"

namespace quroui::team {

// The backend names that run as ACP agents, then the agent-type names:
// "acp" is accepted, another agent type is InvalidRequest "This agent type
// is no longer supported for new conversations.", anything else
// InvalidRequest "unsupported backend: {}".
TeamResult<common::AgentType> parse_agent_type(std::string_view backend);

// A slot not yet provisioned: a new slot id, the role given ("lead" or
// "leader" exactly make a lead, any other text a teammate, unless
// `force_lead`), no conversation yet, no status.
TeamAgent new_team_slot(std::string name, std::string_view role_text, bool force_lead,
                        std::string backend, std::string model,
                        std::optional<std::string> custom_agent_id);

// One slot to provision. With a conversation id, that conversation (of the
// same user) is adopted; otherwise one is created.
struct SlotProvisioning {
  std::string user_id;
  std::string team_id;
  std::string slot_id;
  std::string name;
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace;
  TeammateRole role = TeammateRole::Teammate;
};

struct ProvisionedConversation {
  std::string conversation_id;
  std::optional<std::string> workspace;
  bool created = false;  // false: adopted
};

// What a team creation has provisioned so far, for undoing it when the
// creation fails before its row is stored.
struct ProvisioningTrail {
  std::vector<std::string> created_conversations;
  std::vector<std::string> adopted_conversations;
  std::optional<std::string> temp_workspace;
};

struct InitialAgents {
  std::vector<TeamAgent> agents;  // request order, the first the lead
  std::string workspace;          // never blank
  std::string lead_slot_id;
  ProvisioningTrail trail;
};

class TeamAgentProvisioner {
 public:
  explicit TeamAgentProvisioner(std::shared_ptr<TeamConversationProvisioningPort> port)
      : port_(std::move(port)) {}

  // The slot's team keys (teamId, slot_id, role, backend, session_mode,
  // current_model_id, custom_agent_id and preset_assistant_id when given,
  // workspace when not blank; provider_id when created) go into the
  // adopted conversation's extra or the new one's. The backend is checked
  // before any port call. Port failures come back unchanged.
  base::Task<TeamResult<ProvisionedConversation>> create_or_adopt_conversation(
      SlotProvisioning slot);

  // The first agent becomes the lead (whatever its role text); later ones
  // are lead for "lead" / "leader" exactly, else teammates, and all work in
  // the team workspace: the explicit one, else the lead conversation's,
  // else a fresh temporary one patched into the lead. Slot ids are new.
  // The first failure undoes what was provisioned (`undo`) and is answered.
  base::Task<TeamResult<InitialAgents>> provision_initial_agents(
      std::string user_id, std::string team_id, std::vector<api_types::TeamAgentInput> agents,
      std::optional<std::string> explicit_workspace);

  // The team workspace from the lead's conversation (`trail` records a
  // temporary workspace made for it).
  base::Task<TeamResult<std::string>> resolve_initial_leader_workspace(
      std::string team_id, std::string lead_conversation_id,
      std::optional<std::string> lead_workspace, ProvisioningTrail& trail);

  // Merges {team_mcp_stdio_config, session_mode} into the slot's
  // conversation; a failure is InvalidRequest "failed to persist
  // team_mcp_stdio_config for {slot}: {error}".
  base::Task<TeamResult<void>> write_team_mcp_runtime_config(TeamAgent slot,
                                                             api_types::TeamMcpStdioConfig config);

  // Best effort, nothing is answered: created conversations are deleted, a
  // temporary workspace removed. Adopted conversations keep the team keys
  // (the port cannot read back what they held before), so they stay bound
  // to a team that does not exist, in the full-auto mode written at
  // adoption; each is named in a warn line.
  base::Task<void> undo(std::string user_id, ProvisioningTrail trail);

 private:
  std::shared_ptr<TeamConversationProvisioningPort> port_;
};

}  // namespace quroui::team
