// Internal to the data layer: the statements of the assistant repositories
// as synchronous functions over one connection, shared by their
// asynchronous operations, by AssistantTx (assistant_tx.h) and by the write
// transactions of other repositories (ConversationTx) that read or write
// them together with their own tables. None of them opens a transaction of
// its own, so both forms of an operation run the very same statement.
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

namespace quroui::db::assistant_sql {

// --- definitions: the live rows, and the two identity lookups that also see
// soft-deleted ones (both unique indexes cover deleted rows as well).
std::expected<std::optional<models::AssistantDefinitionRow>, DbError> definition_by_key(
    Connection& c, const std::string& assistant_key);
std::expected<std::optional<models::AssistantDefinitionRow>, DbError> definition_by_id(
    Connection& c, const std::string& definition_id);
std::expected<std::optional<models::AssistantDefinitionRow>, DbError> definition_by_source_ref(
    Connection& c, const std::string& source, const std::string& source_ref);
std::expected<std::optional<models::AssistantDefinitionRow>, DbError> any_definition_by_source_ref(
    Connection& c, const std::string& source, const std::string& source_ref);
std::expected<std::optional<models::AssistantDefinitionRow>, DbError> any_definition_by_key(
    Connection& c, const std::string& assistant_key);
std::expected<std::vector<models::AssistantDefinitionRow>, DbError> list_definitions(Connection& c);
std::expected<models::AssistantDefinitionRow, DbError> upsert_definition(
    Connection& c, const models::AssistantDefinitionFields& input);
std::expected<bool, DbError> soft_delete_definition(Connection& c, const std::string& definition_id,
                                                    std::int64_t deleted_at);

// --- overlays and preferences
std::expected<std::optional<models::AssistantOverlayRow>, DbError> overlay(
    Connection& c, const std::string& definition_id);
std::expected<std::vector<models::AssistantOverlayRow>, DbError> list_overlays(Connection& c);
std::expected<models::AssistantOverlayRow, DbError> upsert_overlay(
    Connection& c, const models::AssistantOverlayFields& input);
std::expected<bool, DbError> remove_overlay(Connection& c, const std::string& definition_id);

std::expected<std::optional<models::AssistantPreferenceRow>, DbError> preference(
    Connection& c, const std::string& definition_id);
// Inserts or replaces the preference, both times now (created_at of an
// existing one stays), and reads it back; DbError::Init when the read-back
// finds no row.
std::expected<models::AssistantPreferenceRow, DbError> upsert_preference(
    Connection& c, const models::AssistantPreferenceFields& input);
std::expected<bool, DbError> remove_preference(Connection& c, const std::string& definition_id);

// --- the older tables
std::expected<std::optional<models::AssistantRow>, DbError> legacy_get(Connection& c,
                                                                       const std::string& id);
std::expected<std::vector<models::AssistantRow>, DbError> legacy_list(Connection& c);
// Conflict "Assistant with id '{id}' already exists" for an id in use.
std::expected<models::AssistantRow, DbError> legacy_create(Connection& c,
                                                           const AssistantRowInput& input);
std::expected<std::optional<models::AssistantRow>, DbError> legacy_update(
    Connection& c, const std::string& id, AssistantRowUpdate update);
std::expected<bool, DbError> legacy_remove(Connection& c, const std::string& id);

std::expected<std::optional<models::AssistantOverrideRow>, DbError> override_get(
    Connection& c, const std::string& assistant_id);
std::expected<std::vector<models::AssistantOverrideRow>, DbError> override_all(Connection& c);
std::expected<bool, DbError> override_remove(Connection& c, const std::string& assistant_id);

// Both mirror rows of one definition (see rebuild_legacy_assistant_mirror).
std::expected<void, DbError> rebuild_mirror(
    Connection& c, const models::AssistantDefinitionRow& definition,
    const std::optional<models::AssistantOverlayRow>& overlay);

}  // namespace quroui::db::assistant_sql
