// The assistant tables inside one write transaction
// (IAssistantDefinitionRepository::write_transaction): every operation of
// the five assistant repositories and the mirror rebuild, run synchronously
// on the transaction's connection with the same statements as their
// asynchronous forms. An AssistantTx is valid only while the body runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"
#include "quroui_db/models/assistant.h"
#include "quroui_db/repository/assistant_repository.h"

namespace quroui::db {

class AssistantTx {
 public:
  template <class T>
  using Result = std::expected<T, DbError>;

  explicit AssistantTx(Connection& c) : c_(c) {}

  // Live definitions, most recently updated first, and the live lookups.
  Result<std::vector<models::AssistantDefinitionRow>> list_definitions();
  Result<std::optional<models::AssistantDefinitionRow>> definition_by_key(const std::string& key);
  Result<std::optional<models::AssistantDefinitionRow>> definition_by_source_ref(
      const std::string& source, const std::string& source_ref);
  // The same lookups over every row, soft-deleted ones included.
  Result<std::optional<models::AssistantDefinitionRow>> any_definition_by_key(
      const std::string& key);
  Result<std::optional<models::AssistantDefinitionRow>> any_definition_by_source_ref(
      const std::string& source, const std::string& source_ref);
  Result<models::AssistantDefinitionRow> upsert_definition(
      const models::AssistantDefinitionFields& in);
  Result<bool> soft_delete_definition(const std::string& definition_id, std::int64_t deleted_at);

  Result<std::optional<models::AssistantOverlayRow>> overlay(const std::string& definition_id);
  Result<std::vector<models::AssistantOverlayRow>> list_overlays();
  Result<models::AssistantOverlayRow> upsert_overlay(const models::AssistantOverlayFields& in);
  Result<bool> remove_overlay(const std::string& definition_id);

  Result<std::optional<models::AssistantPreferenceRow>> preference(
      const std::string& definition_id);
  Result<models::AssistantPreferenceRow> upsert_preference(
      const models::AssistantPreferenceFields& in);
  Result<bool> remove_preference(const std::string& definition_id);

  Result<std::optional<models::AssistantRow>> legacy_get(const std::string& id);
  Result<std::vector<models::AssistantRow>> legacy_list();
  Result<models::AssistantRow> legacy_create(const AssistantRowInput& in);
  Result<std::optional<models::AssistantRow>> legacy_update(const std::string& id,
                                                            AssistantRowUpdate update);
  Result<bool> legacy_remove(const std::string& id);

  Result<std::optional<models::AssistantOverrideRow>> override_get(const std::string& id);
  Result<std::vector<models::AssistantOverrideRow>> override_all();
  Result<bool> override_remove(const std::string& id);

  Result<void> rebuild_mirror(const models::AssistantDefinitionRow& definition,
                              const std::optional<models::AssistantOverlayRow>& overlay);

 private:
  Connection& c_;
};

}  // namespace quroui::db
