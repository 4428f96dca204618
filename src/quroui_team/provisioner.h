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
  // Adopted only: the keys the adoption wrote, each with the value it held
  // before (null for a key it did not have); none when the conversation's
  // extra could not be read first.
  std::optional<base::Json> restore_patch;
};

// An adopted conversation and how to give it its old keys back.
struct AdoptedConversation {
  std::string conversation_id;
  std::optional<base::Json> restore_patch;
};

// What a team creation has provisioned so far, for undoing it when the
// creation fails before its row is stored.
struct ProvisioningTrail {
  std::vector<std::string> created_conversations;
  std::vector<std::string> adopted_conversations;
  std::vector<AdoptedConversation> adopted_restores;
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

  // Writes the slot's configuration (as write_team_mcp_runtime_config),
  // then restarts its agent through `processes`: the old one killed with
  // TeamMcpRebuild, a new one warmed up, which reads the new port and
  // token. A failed warm-up is InvalidRequest "failed to warm up rebuilt
  // agent {slot}: {error}".
  base::Task<TeamResult<void>> attach_agent_process(
      std::string user_id, TeamAgent slot, api_types::TeamMcpStdioConfig config,
      std::shared_ptr<TeamAgentProcessPort> processes);

  // The mode the slot's agent starts with next time: merged into the
  // conversation's extra as session_mode ("failed to persist session_mode
  // for {conversation}: {error}"), then stored as its ACP runtime mode
  // ("failed to persist ACP runtime mode for {conversation}: {error}").
  base::Task<TeamResult<void>> update_session_mode_seed(std::string conversation_id,
                                                        std::string mode);

  // Best effort, nothing is answered: created conversations are deleted, a
  // temporary workspace removed, adopted conversations get back the values
  // the adoption overwrote (a key they did not have becomes null, which no
  // team lookup reads as a binding). One whose old keys were not read, or
  // whose restore fails, stays bound to a team that does not exist, in the
  // full-auto mode written at adoption, and is named in a warn line.
  base::Task<void> undo(std::string user_id, ProvisioningTrail trail);

 private:
  std::shared_ptr<TeamConversationProvisioningPort> port_;
};

}  // namespace quroui::team
