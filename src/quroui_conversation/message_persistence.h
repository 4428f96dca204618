// Message rows that the conversation service writes on its own behalf (the
// error tip of a send that could not start its agent work) and the pieces
// every writer of message rows shares: the "message.stream" payload of a
// stored row, and an insert that survives a collision of the randomly drawn
// message id.
//
//   auto stored = co_await insert_message_with_fresh_id(repo, std::move(row),
//                                                       &ConversationService::mint_msg_id);
//   if (stored) bus->broadcast(api_types::WsMessage::make(
//       kMessageStreamEvent, stored_message_stream_payload(*stored, turn_id)));
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quroui_api_types/agent_error.h"
#include "quroui_db/error.h"
#include "quroui_db/models/message.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::conversation {

// The log target of the service's own message writes.
inline constexpr std::string_view kMessagePersistenceTarget =
    "quroui_conversation::message_persistence";

// The event that carries message rows to the UI.
inline constexpr std::string_view kMessageStreamEvent = "message.stream";

// The content object of a send-failure tip, every object's keys ascending:
// {"code", "content", "details", "error", "source": "send_failed",
// "type": "error"}. "code" is `code` when given, else the record's own code
// (its wire name), else null. "details" is the record's detail (or null)
// when it carries no workspace path, else {"detail", "workspace_path"}.
// "error" is the whole record as written by its serializer.
base::Json send_failure_tip_content(const api_types::AgentStreamErrorData& error,
                                    const std::optional<std::string>& code);

// The "message.stream" data of a stored row, keys ascending:
// conversation_id, data (the content parsed as JSON; the raw text as a JSON
// string when it does not parse), hidden, msg_id (the row's msg_id, else its
// id), position and status (null when absent), replace (true), turn_id,
// type.
base::Json stored_message_stream_payload(const db::models::MessageRow& row,
                                         std::string_view turn_id);

// Whether a failed insert of a message failed because its id is already
// taken (by a row of any conversation).
bool is_message_id_collision(const db::DbError& error);

// How many ids an insert draws in all before it gives up on collisions.
inline constexpr int kMessageInsertAttempts = 4;

// Inserts `row`. When the insert fails because its id is already taken (the
// id is the only unique key of a message), a new id is drawn from `mint` and
// the insert tried again, at most kMessageInsertAttempts times in all.
// Answers the row as stored (its id may differ from the one given) or the
// error of the last attempt; any other error is answered at once.
base::Task<std::expected<db::models::MessageRow, db::DbError>> insert_message_with_fresh_id(
    std::shared_ptr<db::IConversationRepository> repo, db::models::MessageRow row,
    std::string (*mint)());
// The same inside a write transaction.
std::expected<db::models::MessageRow, db::DbError> insert_message_with_fresh_id(
    db::ConversationTx& tx, db::models::MessageRow row, std::string (*mint)());

// Moves the message clock (quroui_common/message_clock.h) past the newest
// stored message, so that a clock set back while the app was stopped
// cannot put new messages above older ones. Run at start-up before
// anything stamps a message; answers the read's error.
base::Task<std::expected<void, db::DbError>> continue_message_clock_after_stored(
    db::SqliteConversationRepository& repo);

}  // namespace quroui::conversation
