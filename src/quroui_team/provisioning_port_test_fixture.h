// Test helper of the team component: a provisioning port whose every call
// succeeds and does nothing, for fakes that override only what a test
// looks at.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "quroui_team/ports.h"

namespace quroui::team::testing {

class NoopProvisioningPort : public TeamConversationProvisioningPort {
 public:
  base::Task<TeamResult<std::pair<std::string, std::string>>> create_team_conversation(
      TeamConversationCreateRequest) override {
    co_return std::unexpected(TeamError::InvalidRequest("no conversations here"));
  }
  base::Task<TeamResult<void>> adopt_team_conversation(TeamConversationAdoptRequest) override {
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<std::optional<base::Json>>> conversation_extra(std::string) override {
    co_return std::nullopt;
  }
  base::Task<TeamResult<std::optional<std::string>>> conversation_workspace(std::string) override {
    co_return std::nullopt;
  }
  base::Task<TeamResult<std::string>> create_team_temp_workspace(std::string) override {
    co_return std::unexpected(TeamError::InvalidRequest("no temporary workspace here"));
  }
  base::Task<TeamResult<void>> patch_runtime_config(std::string, base::Json) override {
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<void>> save_acp_runtime_mode(std::string, std::string) override {
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<void>> warmup_agent_process(
      std::string, std::string, std::shared_ptr<ai_agent::IWorkerTaskManager>) override {
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<void>> delete_team_conversation(std::string, std::string) override {
    co_return TeamResult<void>{};
  }
};

}  // namespace quroui::team::testing
