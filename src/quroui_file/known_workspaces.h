// The conversations' stored workspaces as the sandbox asks for them.
#pragma once

#include <memory>

#include "quroui_db/repository/conversation_repository.h"
#include "quroui_file/sandbox.h"

namespace quroui::file {

class ConversationWorkspaces final : public IKnownWorkspaces {
 public:
  explicit ConversationWorkspaces(std::shared_ptr<db::IConversationRepository> repo)
      : repo_(std::move(repo)) {}

  base::Task<bool> is_conversation_workspace(std::vector<std::string> paths) const override;

 private:
  std::shared_ptr<db::IConversationRepository> repo_;
};

}  // namespace quroui::file
