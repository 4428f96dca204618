// Rules for a conversation's `extra` document: the patch merge, the
// workspace check, the read repair of the scheduled-job id and the keys
// that only the server writes. The skills repair lives with the other
// skill rules (skill_snapshot.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quroui_conversation/error.h"

namespace quroui::conversation {

// Keys of `extra` that only the server writes (team and guide tool-server
// access, team membership, the owner). A client's PATCH may not set them;
// the internal update_extra may.
inline constexpr std::string_view kServerOwnedExtraKeys[] = {
    "team_mcp_stdio_config", "guide_mcp_config", "teamId", "slot_id", "role", "user_id"};

// Keys fixed at creation: a client patch that names any of them is refused.
inline constexpr std::string_view kCreationOnlyExtraKeys[] = {
    "skills", "mcp_server_ids", "mcp_servers", "mcp_statuses", "session_mcp_servers"};

// Merges the top-level members of `patch` into `target` when both are
// objects: each named key is replaced whole by a copy of the patch's value
// (null included); other keys stay. Anything else changes nothing.
void merge_json(base::Json& target, const base::Json& patch);

// Removes the server-owned keys from an object patch; true when it removed
// any.
bool drop_server_owned_keys(base::Json& patch);

// The workspace as given, when it is an existing directory. BadRequest
// "Workspace directory is empty" for an empty or blank text,
// WorkspacePathUnavailable (with the path) otherwise.
ConversationResult<std::string> normalize_workspace_path(std::string_view path);

// Checks a non-empty string "workspace" of an object `extra` with
// normalize_workspace_path; an empty string, another type or a missing key
// is left unchecked.
ConversationResult<void> normalize_workspace_extra(base::Json& extra);

// Makes "cron_job_id" and "cronJobId" of an object `extra` hold the same
// string (that of "cron_job_id" when both are strings). True when it
// changed the document.
bool backfill_cron_job_id_alias(base::Json& extra);

}  // namespace quroui::conversation
