// Internal to the assistant service: the row work of its operations as
// synchronous steps over one write transaction (db::AssistantTx). Each step
// returns the first failure with its message; the caller's transaction then
// rolls every row of the operation back.
#pragma once

#include <optional>
#include <string>

#include "quroui_assistant/builtin.h"
#include "quroui_assistant/codec.h"
#include "quroui_db/repository/assistant_tx.h"

namespace quroui::assistant::storage {

struct Identity {
  std::string definition_id;
  std::string assistant_key;
  // The stored definition the identity belongs to (possibly soft-deleted).
  std::optional<db::models::AssistantDefinitionRow> existing;
};

// The live definition of (source, source_ref), else the live one of the
// key, else a soft-deleted one of (source, source_ref) or of the key (the
// unique indexes cover deleted rows, so a returning key takes its old
// definition back), else a new "asstdef_…" id.
Outcome<Identity> resolve_definition_identity(db::AssistantTx& tx, const std::string& source,
                                              const std::string& key,
                                              const std::optional<std::string>& source_ref);

// The five start-up steps, in order.
Outcome<void> bootstrap(db::AssistantTx& tx, const BuiltinAssistantRegistry& registry);

// Writes the definition of one user assistant from its legacy row. An
// existing definition keeps its default model (unless the row's `models`
// names one), permission, MCP and skills-mode columns; the row's localised
// columns are carried over when they hold valid JSON.
Outcome<db::models::AssistantDefinitionRow> upsert_user_definition(
    db::AssistantTx& tx, const db::models::AssistantRow& row);

Outcome<void> apply_detail_overrides(db::AssistantTx& tx,
                                     const SerializedDetailOverrides& overrides,
                                     const std::string& key, bool backend_changed);

Outcome<void> sync_preferences(db::AssistantTx& tx,
                               const db::models::AssistantDefinitionRow& definition,
                               const std::optional<db::models::AssistantDefinitionRow>& previous,
                               const std::optional<AssistantDefaultsRequest>& defaults);

// The end of a user assistant's create or update once its definition and
// detail overrides are written: the preferences follow `defaults`, both
// mirror rows are rewritten, and the assistant is answered.
Outcome<AssistantResponse> finish_user_write(
    db::AssistantTx& tx, const std::string& key,
    const std::optional<db::models::AssistantDefinitionRow>& previous,
    const std::optional<AssistantDefaultsRequest>& defaults);

// Rewrites both mirror rows of the live definition of `key` (none: nothing).
Outcome<void> mirror_definition(db::AssistantTx& tx, const std::string& key);

// The list answer of the live definition of `key`; NotFound
// "assistant '{key}' not found".
Outcome<AssistantResponse> get_response(db::AssistantTx& tx, const std::string& key);

}  // namespace quroui::assistant::storage
