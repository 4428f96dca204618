// AssistantTx over the transaction's connection: each operation is the
// statement function of the asynchronous operation of its name.
#include "quroui_db/repository/assistant_tx.h"

#include <utility>

#include "quroui_db/repository/assistant_sql.h"

namespace quroui::db {

using models::AssistantDefinitionRow;
using models::AssistantOverlayRow;

AssistantTx::Result<std::vector<AssistantDefinitionRow>> AssistantTx::list_definitions() {
  return assistant_sql::list_definitions(c_);
}
AssistantTx::Result<std::optional<AssistantDefinitionRow>> AssistantTx::definition_by_key(
    const std::string& key) {
  return assistant_sql::definition_by_key(c_, key);
}
AssistantTx::Result<std::optional<AssistantDefinitionRow>> AssistantTx::definition_by_source_ref(
    const std::string& source, const std::string& source_ref) {
  return assistant_sql::definition_by_source_ref(c_, source, source_ref);
}
AssistantTx::Result<std::optional<AssistantDefinitionRow>> AssistantTx::any_definition_by_key(
    const std::string& key) {
  return assistant_sql::any_definition_by_key(c_, key);
}
AssistantTx::Result<std::optional<AssistantDefinitionRow>>
AssistantTx::any_definition_by_source_ref(const std::string& source,
                                          const std::string& source_ref) {
  return assistant_sql::any_definition_by_source_ref(c_, source, source_ref);
}
AssistantTx::Result<AssistantDefinitionRow> AssistantTx::upsert_definition(
    const models::AssistantDefinitionFields& in) {
  return assistant_sql::upsert_definition(c_, in);
}
AssistantTx::Result<bool> AssistantTx::soft_delete_definition(const std::string& definition_id,
                                                              std::int64_t deleted_at) {
  return assistant_sql::soft_delete_definition(c_, definition_id, deleted_at);
}

AssistantTx::Result<std::optional<AssistantOverlayRow>> AssistantTx::overlay(
    const std::string& definition_id) {
  return assistant_sql::overlay(c_, definition_id);
}
AssistantTx::Result<std::vector<AssistantOverlayRow>> AssistantTx::list_overlays() {
  return assistant_sql::list_overlays(c_);
}
AssistantTx::Result<AssistantOverlayRow> AssistantTx::upsert_overlay(
    const models::AssistantOverlayFields& in) {
  return assistant_sql::upsert_overlay(c_, in);
}
AssistantTx::Result<bool> AssistantTx::remove_overlay(const std::string& definition_id) {
  return assistant_sql::remove_overlay(c_, definition_id);
}

AssistantTx::Result<std::optional<models::AssistantPreferenceRow>> AssistantTx::preference(
    const std::string& definition_id) {
  return assistant_sql::preference(c_, definition_id);
}
AssistantTx::Result<models::AssistantPreferenceRow> AssistantTx::upsert_preference(
    const models::AssistantPreferenceFields& in) {
  return assistant_sql::upsert_preference(c_, in);
}
AssistantTx::Result<bool> AssistantTx::remove_preference(const std::string& definition_id) {
  return assistant_sql::remove_preference(c_, definition_id);
}

AssistantTx::Result<std::optional<models::AssistantRow>> AssistantTx::legacy_get(
    const std::string& id) {
  return assistant_sql::legacy_get(c_, id);
}
AssistantTx::Result<std::vector<models::AssistantRow>> AssistantTx::legacy_list() {
  return assistant_sql::legacy_list(c_);
}
AssistantTx::Result<models::AssistantRow> AssistantTx::legacy_create(const AssistantRowInput& in) {
  return assistant_sql::legacy_create(c_, in);
}
AssistantTx::Result<std::optional<models::AssistantRow>> AssistantTx::legacy_update(
    const std::string& id, AssistantRowUpdate update) {
  return assistant_sql::legacy_update(c_, id, std::move(update));
}
AssistantTx::Result<bool> AssistantTx::legacy_remove(const std::string& id) {
  return assistant_sql::legacy_remove(c_, id);
}

AssistantTx::Result<std::optional<models::AssistantOverrideRow>> AssistantTx::override_get(
    const std::string& id) {
  return assistant_sql::override_get(c_, id);
}
AssistantTx::Result<std::vector<models::AssistantOverrideRow>> AssistantTx::override_all() {
  return assistant_sql::override_all(c_);
}
AssistantTx::Result<bool> AssistantTx::override_remove(const std::string& id) {
  return assistant_sql::override_remove(c_, id);
}

AssistantTx::Result<void> AssistantTx::rebuild_mirror(
    const AssistantDefinitionRow& definition, const std::optional<AssistantOverlayRow>& overlay) {
  return assistant_sql::rebuild_mirror(c_, definition, overlay);
}

}  // namespace quroui::db
