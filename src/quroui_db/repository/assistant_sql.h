// Internal to the data layer: statements of the assistant definition and
// preference repositories as synchronous functions over one connection,
// shared by their asynchronous operations and by the write transactions of
// other repositories (ConversationTx) that read or write them together with
// their own tables. None of them opens a transaction of its own.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"
#include "quroui_db/models/assistant.h"

namespace quroui::db::assistant_sql {

// The live (not deleted) definition with this key.
std::expected<std::optional<models::AssistantDefinitionRow>, DbError> definition_by_key(
    Connection& c, const std::string& assistant_key);

std::expected<std::optional<models::AssistantPreferenceRow>, DbError> preference(
    Connection& c, const std::string& definition_id);
// Inserts or replaces the preference, both times now (created_at of an
// existing one stays), and reads it back; DbError::Init when the read-back
// finds no row.
std::expected<models::AssistantPreferenceRow, DbError> upsert_preference(
    Connection& c, const models::AssistantPreferenceFields& input);

}  // namespace quroui::db::assistant_sql
