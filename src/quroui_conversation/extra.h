// Rules for a conversation's `extra` document: the patch merge, the
// workspace check, the read repair of the scheduled-job id, the keys that
// only the server writes, and the readers of `extra` and `model` that the
// agent options are built with. The skills repair lives with the other
// skill rules (skill_snapshot.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quroui_common/types.h"
#include "quroui_conversation/error.h"
#include "quroui_db/models/conversation.h"

namespace quroui::conversation {

// The target of the agent-options builder's lines (session_context.h).
inline constexpr std::string_view kSessionContextTarget = "quroui_conversation::session_context";

// Keys of `extra` that only the server writes (team and guide tool-server
// access, team membership, the owner). A client's PATCH may not set them;
// the internal update_extra may.
inline constexpr std::string_view kServerOwnedExtraKeys[] = {
    "team_mcp_stdio_config", "guide_mcp_config", "teamId", "slot_id", "role", "user_id"};

// Keys fixed at creation: a client patch that names any of them is refused.
inline constexpr std::string_view kCreationOnlyExtraKeys[] = {
    "skills", "mcp_server_ids", "mcp_servers", "mcp_statuses", "session_mcp_servers"};

// The largest `extra` a request may leave stored, as the compact JSON text
// the column holds. What the server itself keeps there is small (paths,
// names, the MCP selection and statuses, the preset assistant's snapshot);
// the bulk of a legitimate document is the assistant's rule text, kept up
// to three times (preset_context, preset_rules, the snapshot's rules), so
// this leaves rules of tens of KiB ample room while a hostile document
// stays far below what a list answer or its parsed form can afford.
inline constexpr std::size_t kMaxExtraBytes = 256 * 1024;

// The BadRequest that refuses an `extra` over kMaxExtraBytes; it names the
// field and the limit.
ConversationError extra_too_large();

// Refuses `encoded` (the text about to be stored) when it is longer than
// kMaxExtraBytes and, for an update, than `stored_bytes`, the text already
// in the row: a row stored before the limit existed may still be changed in
// ways that do not make it grow.
ConversationResult<void> check_extra_size(std::string_view encoded, std::size_t stored_bytes = 0);

// Merges the top-level members of `patch` into `target` when both are
// objects: each named key is replaced whole by a copy of the patch's value
// (null included); other keys stay. Anything else changes nothing.
void merge_json(base::Json& target, const base::Json& patch);

// Removes the server-owned keys from an object patch; true when it removed
// any.
bool drop_server_owned_keys(base::Json& patch);

// The workspace as given, when it is an existing directory named by an
// absolute path. BadRequest "Workspace directory is empty" for an empty or
// blank text, BadRequest "Workspace directory must be an absolute path: …"
// for a relative one, WorkspacePathUnavailable (with the path) otherwise.
ConversationResult<std::string> normalize_workspace_path(std::string_view path);

// Checks a non-empty string "workspace" of an object `extra` with
// normalize_workspace_path; an empty string, another type or a missing key
// is left unchecked.
ConversationResult<void> normalize_workspace_extra(base::Json& extra);

// Makes "cron_job_id" and "cronJobId" of an object `extra` hold the same
// string (that of "cron_job_id" when both are strings). True when it
// changed the document.
bool backfill_cron_job_id_alias(base::Json& extra);

// --- readers of the stored columns, for the agent options ------------------------

// The row's `extra` text parsed as one JSON value of any kind. Internal
// "Invalid extra JSON: {parser's message}" for text that is not exactly one
// JSON value (empty text included).
ConversationResult<base::Json> parse_extra(const db::models::ConversationRow& row);

// The strings of `value` when it is an array of strings only (order and
// duplicates kept); absent for a missing value, null, any other kind, or an
// array holding anything but strings. Never fails.
std::optional<std::vector<std::string>> parse_string_array(const base::Json* value);

// Fills an absent `cron_job_id` (read from `extra` just before) from the
// legacy key "cronJobId" when that is a non-empty string, logging DEBUG
// "session_context: normalized legacy cronJobId alias" (conversation_id).
// A present slot, even an empty one, is left alone.
void normalize_cron_alias(const db::models::ConversationRow& row, const base::Json& extra,
                          std::optional<std::string>& cron_job_id);

// The row's model choice. A NULL column, text that is not JSON, or an
// object without a usable provider id give the empty selection. The strict
// record form is taken as is; otherwise the first present key of
// "provider_id", "providerId", "id" decides the provider (a non-string or
// empty value there gives the empty selection), "model" is taken when it is
// a string, and the first present key of "use_model", "useModel" gives
// `use_model` when it is a string. Never fails.
common::ProviderWithModel provider_model_from_conversation_row(
    const db::models::ConversationRow& row);

}  // namespace quroui::conversation
