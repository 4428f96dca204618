#include "quroui_file/known_workspaces.h"

#include "base/logging.h"

namespace quroui::file {

base::Task<bool> ConversationWorkspaces::is_conversation_workspace(
    std::vector<std::string> paths) const {
  for (auto& path : paths) {
    auto found = co_await repo_->has_workspace(std::move(path));
    if (!found) {
      base::log::warn("quroui_file::sandbox", "cannot look up conversation workspaces",
                      {{"error", found.error().message()}});
      co_return false;
    }
    if (*found) co_return true;
  }
  co_return false;
}

}  // namespace quroui::file
