// The preset-assistant step of conversation creation: a stored assistant
// definition is frozen once, at creation, into an AssistantSnapshot (its
// rules and the model, permission, skill and MCP defaults resolved against
// the per-conversation overrides and the user's remembered choices); the
// snapshot then edits the new conversation's `extra`, is stored as the
// conversation's snapshot row and writes the effective "auto" choices back
// as the assistant's preferences.
//
//   // step 6, before any row exists:
//   auto snapshot = co_await resolve_preset_assistant(
//       request.assistant, extra,
//       {service.assistant_definition_repo(), service.assistant_state_repo(),
//        service.assistant_preference_repo(), service.assistant_dispatcher()});
//   if (!snapshot) co_return std::unexpected(snapshot.error());
//   ...
//   // steps 12 and 14, inside the write transaction of the rows:
//   if (*snapshot) {
//     if (auto stored = store_assistant_snapshot(tx, id, **snapshot); !stored) ...
//     if (service.assistant_preference_repo())
//       if (auto kept = persist_assistant_preferences_from_snapshot(tx, **snapshot); !kept) ...
//   }
//
// Every failure is ConversationError::Internal carrying the message below,
// except a database error of the snapshot upsert, which goes through the
// database-error rule (ConversationError::from_db). Nothing here logs.
// Turning an id list into JSON text cannot fail (the writer replaces
// invalid UTF-8), so no step has an encoding error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_api_types/conversation.h"
#include "quroui_conversation/collaborators.h"
#include "quroui_conversation/error.h"
#include "quroui_db/models/conversation.h"
#include "quroui_db/repository/assistant_definition_repository.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::conversation {

// The frozen assistant; the record (and its JSON form, read back by the
// update paths) lives with the conversation models.
using AssistantSnapshot = db::models::AssistantSnapshot;

// The five per-conversation overrides: a present one wins over the
// definition's fixed default and over the remembered choice, an empty list
// included.
using AssistantConversationOverrides = api_types::AssistantConversationOverridesRequest;

// Which preset assistant a new conversation starts from.
struct PresetAssistantChoice {
  std::string id;
  std::optional<std::string> locale;
  AssistantConversationOverrides overrides;
};

// The collaborators of the step, each possibly empty, as read from the
// service's slots.
struct AssistantCollaborators {
  std::shared_ptr<db::IAssistantDefinitionRepository> definitions;
  std::shared_ptr<db::IAssistantOverlayRepository> states;
  std::shared_ptr<db::IAssistantPreferenceRepository> preferences;
  std::shared_ptr<AssistantRuleDispatcher> dispatcher;
};

// The choice of the request: the assistant block's id (even an empty one),
// locale and overrides; else, without a block, the string
// "preset_assistant_id" of an object `extra`, with no locale and no
// overrides; else none. "assistant_id" of `extra` is never consulted.
std::optional<PresetAssistantChoice> choose_preset_assistant(
    const std::optional<api_types::AssistantConversationRequest>& request, const base::Json& extra);

// Resolves `choice` into a snapshot. None, without an error, when the
// definition, state or preference repository is empty or no live (not
// soft-deleted) definition has the id as its key. Otherwise:
//  - agent_backend: the overlay's agent_backend_override when there is an
//    overlay holding one, else the definition's agent_backend;
//  - skill_ids / disabled_builtin_skill_ids (both by the skills mode) and
//    mcp_ids (by the mcps mode): the override; else with mode "fixed" the
//    definition's default_* list; else (auto) the preference's last_* list,
//    or empty without a preference row; lists read by
//    parse_json_string_list, in that order, the first failure ending it;
//  - model / permission: the override; else with mode "fixed" the
//    definition's default value; with "auto" the preference's last value
//    (absent without a row); any other mode gives none;
//  - rules: the dispatcher's read_rule(id, locale) when it answers a
//    non-empty text; else (also without a dispatcher) the string
//    "preset_context" of `extra`, else its string "preset_rules", else "";
//  - created_at: now.
// Errors: "assistant definition lookup failed: {db}", "assistant state
// lookup failed: {db}", "assistant preference lookup failed: {db}",
// "failed to parse assistant field {field}: {reason}", "assistant rule
// lookup failed: {dispatcher error}". `extra` is only read; it and `choice`
// must stay valid until the task completes.
base::Task<ConversationResult<std::optional<AssistantSnapshot>>> resolve_assistant_snapshot(
    AssistantCollaborators collaborators, const PresetAssistantChoice& choice,
    const base::Json& extra);

// Writes the snapshot's keys into an object `extra` (anything else is left
// alone): "assistant_id" and "preset_assistant_id" to the assistant id;
// "preset_context" and "preset_rules" to the rules when they are not empty;
// "current_model_id" to the resolved model only when the key is absent
// (present with null counts as present).
void write_assistant_extra_keys(const AssistantSnapshot& snapshot, base::Json& extra);

// Step 6 whole: choose_preset_assistant, then resolve_assistant_snapshot,
// then, with a snapshot, write_assistant_extra_keys. None (and `extra`
// untouched) when there is no choice or it resolves to none. The references
// must stay valid until the task completes.
base::Task<ConversationResult<std::optional<AssistantSnapshot>>> resolve_preset_assistant(
    const std::optional<api_types::AssistantConversationRequest>& request, base::Json& extra,
    AssistantCollaborators collaborators);

// The snapshot row of conversation `conversation_id`: every column but the
// two times, the three lists as compact JSON arrays ("[]" when empty).
db::models::ConversationAssistantSnapshotFields snapshot_row_fields(
    const AssistantSnapshot& snapshot, std::string conversation_id);

// Step 12: upserts the snapshot row inside the caller's transaction.
// A database error goes through ConversationError::from_db; an upsert that
// reads back no row is Internal "assistant snapshot upsert returned no row".
ConversationResult<void> store_assistant_snapshot(db::ConversationTx& tx,
                                                  const std::string& conversation_id,
                                                  const AssistantSnapshot& snapshot);

// Step 14: remembers the conversation's effective choices for the
// assistant, inside the caller's transaction. For each default whose mode
// is exactly "auto" the resolved value is stored (an absent model or
// permission stores NULL, a list its compact JSON array); every other
// default keeps the existing preference row's value (NULL, or "[]" for a
// list, without a row). Upserted even when nothing changes, so a new row
// appears on first use. The caller calls it only while the preference
// repository slot is set (an empty slot means: write nothing, succeed).
// Errors: "assistant preference lookup failed: {db}", "assistant
// preference upsert failed: {db}".
ConversationResult<void> persist_assistant_preferences_from_snapshot(
    db::ConversationTx& tx, const AssistantSnapshot& snapshot);

// A stored id list: empty for an absent text or one that is blank (Unicode
// white space); otherwise the whole text must be a JSON array of strings
// (white space around it allowed), returned in order with duplicates.
// Anything else (null, a non-string element, an object, trailing text) is
// Internal "failed to parse assistant field {field}: {reason}".
ConversationResult<std::vector<std::string>> parse_json_string_list(
    std::optional<std::string_view> text, std::string_view field);

}  // namespace quroui::conversation
