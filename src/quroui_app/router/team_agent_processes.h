// The team runtime's agent-process port over the application's worker task
// manager: confirmations counted, agents stopped, restarted for a new team
// MCP endpoint and switched to another session mode.
#pragma once

#include <memory>
#include <string>

#include "quroui_ai_agent/task_manager.h"
#include "quroui_team/ports.h"

namespace quroui::app::router {

class TeamAgentProcesses final : public team::TeamAgentProcessPort {
 public:
  // The restart warms the new agent up through `provisioning` with this
  // same task manager.
  TeamAgentProcesses(std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                     std::shared_ptr<team::TeamConversationProvisioningPort> provisioning)
      : task_manager_(std::move(task_manager)), provisioning_(std::move(provisioning)) {}

  std::size_t pending_confirmation_count(const std::string& conversation_id) const override;
  base::Task<void> stop_agent(std::string conversation_id, common::AgentKillReason reason) override;
  base::Task<team::TeamResult<void>> restart_agent(std::string user_id,
                                                   std::string conversation_id) override;
  base::Task<team::TeamResult<bool>> set_agent_mode(std::string conversation_id,
                                                    std::string mode) override;
  base::Task<std::optional<std::string>> slot_blocker(std::string conversation_id) override;

 private:
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
  std::shared_ptr<team::TeamConversationProvisioningPort> provisioning_;
};

}  // namespace quroui::app::router
