// Internal to the data layer: the statements of the conversation repository
// as synchronous functions over one connection. Each asynchronous operation
// of SqliteConversationRepository runs one of them on the pool, and
// ConversationTx runs the same function inside the caller's write
// transaction, so both forms of an operation share one text and one result.
// None of them opens a transaction of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"
#include "quroui_db/repository/conversation_repository.h"

// A reset clears a conversation's history in one short write and leaves its
// rows to be removed afterwards (migration 24): a message or artifact at or
// below the row number noted for its conversation in `conversation_resets`
// is gone for every reader. `rowid` and `conversation` are the SQL of the
// row's number and of its conversation's id (a bound parameter, or the
// row's column for a statement over many conversations).
#define QUROUI_KEPT_MESSAGE(rowid, conversation)                                        \
  rowid                                                                                 \
      " > ifnull((SELECT message_rowid FROM conversation_resets WHERE conversation_id " \
      "= " conversation "), 0)"
#define QUROUI_KEPT_ARTIFACT(rowid, conversation)                                        \
  rowid                                                                                  \
      " > ifnull((SELECT artifact_rowid FROM conversation_resets WHERE conversation_id " \
      "= " conversation "), 0)"

namespace quroui::db::conversation_sql {

// "Conversation '{id}' not found".
std::string not_found(std::string_view id);

// Inserts the row as given (all thirteen columns); every failure is Query.
std::expected<void, DbError> create(Connection& c, const models::ConversationRow& row);

// The conversation with this id, whoever owns it.
std::expected<std::optional<models::ConversationRow>, DbError> get(Connection& c,
                                                                   const std::string& id);

// The UPDATE that writes the present fields of a ConversationRowUpdate to
// one conversation: its text and values, the id last.
struct UpdateStatement {
  std::string sql;
  std::vector<BindValue> values;
};
// None when no field is present: such an update succeeds without a
// statement (and without looking at the id).
std::optional<UpdateStatement> update_statement(const std::string& id,
                                                ConversationRowUpdate update);
// Runs the statement; NotFound "Conversation '{id}' not found" when no row
// matched.
std::expected<void, DbError> run_update(Connection& c, const std::string& id,
                                        const UpdateStatement& statement);

// Deletes the conversation (messages, artifacts and snapshot follow by
// foreign key); NotFound when there was none.
std::expected<void, DbError> remove(Connection& c, const std::string& id);

// Writes the present fields of `update` to the message with this id (of
// `conversation_id` only, when given); no field present succeeds at once.
// NotFound "Message '{id}' not found" when no row matched.
std::expected<void, DbError> update_message(Connection& c,
                                            const std::optional<std::string>& conversation_id,
                                            const std::string& id, const MessageRowUpdate& update);
// The message rows by (conversation, id) and by (conversation, msg_id,
// type), and one new row; as the repository operations of the same names.
std::expected<std::optional<models::MessageRow>, DbError> get_message(
    Connection& c, const std::string& conversation_id, const std::string& id);
std::expected<std::optional<models::MessageRow>, DbError> get_message_by_msg_id(
    Connection& c, const std::string& conversation_id, const std::string& msg_id,
    const std::string& type);
std::expected<void, DbError> insert_message(Connection& c, const models::MessageRow& row);
std::expected<void, DbError> delete_messages(Connection& c, const std::string& conversation_id);
// Clears the conversation's messages and artifacts for every reader and
// removes up to `batch` of them, in a write of bounded length whatever the
// history's size: the rest stay until the purge
// (IConversationRepository::purge_removed_rows) removes them. True when
// rows were left for it.
std::expected<bool, DbError> clear_history(Connection& c, const std::string& conversation_id,
                                           std::int64_t batch);
std::expected<void, DbError> delete_artifacts(Connection& c, const std::string& conversation_id);

std::expected<std::optional<models::ConversationAssistantSnapshotRow>, DbError> get_snapshot(
    Connection& c, const std::string& conversation_id);
// Inserts or replaces the snapshot stamped `now` (created_at of an existing
// one stays) and reads it back. The caller holds a write transaction, so
// the row read is the one written.
std::expected<std::optional<models::ConversationAssistantSnapshotRow>, DbError> upsert_snapshot(
    Connection& c, const models::ConversationAssistantSnapshotFields& input, std::int64_t now);

}  // namespace quroui::db::conversation_sql
