// Internal to the data layer: statements of the ACP session repository as
// synchronous functions over one connection, shared by its asynchronous
// operations and by the write transactions of other repositories
// (ConversationTx) that must change the row together with their own tables.
#pragma once

#include <expected>
#include <string>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"

namespace quroui::db::acp_session_sql {

// Deletes the conversation's acp_session row; true when there was one.
std::expected<bool, DbError> remove(Connection& c, const std::string& conversation_id);

}  // namespace quroui::db::acp_session_sql
