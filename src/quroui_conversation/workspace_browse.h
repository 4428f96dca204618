// One directory level inside a conversation's workspace, for the UI's file
// picker: confined to the workspace and to kMaxBrowseDepth components.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_api_types/acp_session.h"
#include "quroui_conversation/error.h"

namespace quroui::conversation {

inline constexpr std::size_t kMaxBrowseDepth = 10;

// Lists `path` (relative to `workspace`; leading slashes ignored, so "/" is
// the workspace itself), directories first, then by lower-cased name;
// `search` keeps only names that contain it, without regard to case.
// Blocks on the file system: callers run it on the blocking pool.
// Symbolic links inside the workspace are followed: the user's own links
// may lead elsewhere on their machine, and the resolved directory is
// listed. An entry whose metadata cannot be read (a dangling or looping
// link) is left out. Errors, in the order checked: BadRequest "Path
// traversal outside workspace is not allowed" for a ".." component;
// Internal "Failed to resolve workspace path: …"; NotFoundReason "Directory
// not found"; BadRequest "Directory depth exceeds maximum of 10"; BadRequest
// "Path is not a directory" for a file; Internal "Failed to read
// directory: …".
ConversationResult<std::vector<api_types::WorkspaceEntry>> browse_workspace_directory(
    std::string_view workspace, std::string_view path, const std::optional<std::string>& search);

}  // namespace quroui::conversation
