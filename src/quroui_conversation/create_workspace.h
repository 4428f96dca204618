// The workspace of a new conversation: a directory named by the caller (a
// custom workspace, which must already exist) or one made for the
// conversation (its auto workspace, "<base>/conversations/<label>-temp-<id>"),
// and the team temporary workspaces made in the same place.
//
//   auto label = auto_workspace_label(common::AgentType::Acp, extra);
//   auto made = make_auto_workspace(base_dir, *label, id);
//   while (!made && made.error().kind() == AutoWorkspaceError::Kind::AlreadyExists)
//     made = make_auto_workspace(base_dir, *label, id = common::generate_short_id());
//
// All file-system work here is direct and blocking, on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "quroui_common/enums.h"
#include "quroui_conversation/error.h"

namespace quroui::conversation {

// The label of a conversation's agent, which names its auto workspace: for
// acp the `backend` value when it is a non-empty JSON string, else "acp";
// for every other type its wire name. `backend` is the extra document's
// "backend" value, nullptr when absent. Code that recomputes the expected
// auto workspace of an existing conversation uses the same rule.
std::string conversation_label(common::AgentType type, const base::Json* backend);

// The label of the auto workspace for `extra` (an object, or anything else
// that then has no "backend"). BadRequest when the label holds "/" or a NUL
// byte, since it must be one whole directory name.
ConversationResult<std::string> auto_workspace_label(common::AgentType type,
                                                     const base::Json& extra);

// The custom workspace named by `extra`: nullopt unless "workspace" is a
// JSON string of at least one byte; then that text, unchanged, when it
// names an existing directory (normalize_workspace_path), else its error
// (BadRequest "Workspace directory is empty", WorkspacePathUnavailable).
ConversationResult<std::optional<std::string>> custom_workspace(const base::Json& extra);

// "<base_dir>/conversations/<label>-temp-<id>".
std::filesystem::path auto_workspace_path(const std::filesystem::path& base_dir,
                                          std::string_view label, std::string_view id);

// Why make_auto_workspace made nothing.
class AutoWorkspaceError {
 public:
  enum class Kind {
    AlreadyExists,  // an entry of any kind is at the path: draw another id
    Failed,         // any other failure; os_error() holds the system's text
  };

  Kind kind() const { return kind_; }
  const std::string& os_error() const { return os_error_; }

  static AutoWorkspaceError already_exists(std::string os_error) {
    return {Kind::AlreadyExists, std::move(os_error)};
  }
  static AutoWorkspaceError failed(std::string os_error) {
    return {Kind::Failed, std::move(os_error)};
  }

  // Internal "Failed to create workspace: {os error}", for either kind.
  ConversationError to_conversation_error() const;

 private:
  AutoWorkspaceError(Kind kind, std::string os_error)
      : kind_(kind), os_error_(std::move(os_error)) {}

  Kind kind_;
  std::string os_error_;
};

// Makes the auto workspace auto_workspace_path(base_dir, label, id). The
// missing parents ("conversations" included) are created, accepting ones
// that exist or appear meanwhile; the workspace itself is created
// exclusively, so a directory that exists already is never shared between
// two conversations: AlreadyExists, and the caller draws another id. The
// label must come from auto_workspace_label. Returns the path made.
std::expected<std::filesystem::path, AutoWorkspaceError> make_auto_workspace(
    const std::filesystem::path& base_dir, std::string_view label, std::string_view id);

// Removes a workspace that make_auto_workspace made for a creation that then
// failed, with everything below it. Links inside it (the skill links) are
// removed themselves; what they lead to is left untouched. Nothing at the
// path is success. Internal "Failed to remove workspace: {os error}".
ConversationResult<void> remove_auto_workspace(const std::filesystem::path& workspace);

// A path as the text stored in "workspace": ill-formed UTF-8 replaced by
// U+FFFD.
std::string workspace_text(const std::filesystem::path& path);

// What the workspace step settled, besides the edited extra document.
struct SettledWorkspace {
  // True for a workspace named by the caller.
  bool custom = false;
  // The auto workspace made by this call; absent for a custom workspace.
  // Only this directory receives skill links, and only it is removed when
  // creation fails later.
  std::optional<std::filesystem::path> auto_workspace;
};

// The workspace step of creation. A custom workspace (custom_workspace) is
// checked and kept as sent; otherwise the auto workspace is made, and while
// its directory already exists `conversation_id` is replaced by
// `draw_id()` and the making retried (a bounded number of times, then
// Internal "Failed to create workspace: {}"). Afterwards `extra` is an
// object (null becomes {}) whose "workspace" holds the chosen path text and
// which has no "custom_workspace". On error nothing is made and `extra` and
// `conversation_id` are unchanged. `extra` must be an object or null.
ConversationResult<SettledWorkspace> settle_workspace(base::Json& extra, common::AgentType type,
                                                      const std::filesystem::path& base_dir,
                                                      std::string& conversation_id,
                                                      const std::function<std::string()>& draw_id);

// The team temporary workspace "<base_dir>/conversations/team-temp-<id>",
// made with its missing parents (an existing directory is accepted, so a
// second call answers the same path). The identifier is used as given.
// Returns the path text (ill-formed UTF-8 replaced by U+FFFD); Internal
// "Failed to create Team temporary workspace: {os error}".
ConversationResult<std::string> create_team_temp_workspace(const std::filesystem::path& base_dir,
                                                           std::string_view identifier);

}  // namespace quroui::conversation
