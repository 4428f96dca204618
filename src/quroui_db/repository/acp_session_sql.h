// Internal to the data layer: statements of the ACP session repository as
// synchronous functions over one connection, shared by its asynchronous
// operations and by the write transactions of other repositories
// (ConversationTx) that must change the row together with their own tables.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"
#include "quroui_db/models/acp_session.h"
#include "quroui_db/repository/acp_session_repository.h"

namespace quroui::db::acp_session_sql {

// Deletes the conversation's acp_session row; true when there was one.
std::expected<bool, DbError> remove(Connection& c, const std::string& conversation_id);

// Inserts the row stamped `now` and reads it back. Conflict "acp_session
// row for conversation '{id}' already exists" on a unique violation, Query
// for any other failure, Init "create did not produce acp_session row for
// '{id}'" when the read-back finds nothing. The caller holds a write
// transaction, so a failed insert leaves nothing behind.
std::expected<models::AcpSessionRow, DbError> create(Connection& c, const AcpSessionRowInput& input,
                                                     std::int64_t now);

// True when the update leaves every member as it is.
bool changes_nothing(const PersistedSessionStateUpdate& update);

// Reads, merges and writes back the runtime state with last_active_at =
// `now`; see IAcpSessionRepository::save_runtime_state for the results. The
// caller holds a write transaction, so no concurrent save slips between the
// read and the write.
std::expected<bool, DbError> save_runtime_state(Connection& c, const std::string& conversation_id,
                                                const PersistedSessionStateUpdate& update,
                                                std::int64_t now);

}  // namespace quroui::db::acp_session_sql
