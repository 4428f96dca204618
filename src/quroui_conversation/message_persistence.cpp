#include "quroui_conversation/message_persistence.h"

#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_common/message_clock.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {

namespace {

base::Json optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json();
}

}  // namespace

// Only the primary key of `messages` is unique, so a unique violation of an
// insert means the id was taken.
bool is_message_id_collision(const db::DbError& error) {
  const db::SqlError* sql = error.query_error();
  return error.kind() == db::DbError::Kind::Conflict || (sql && sql->is_unique_violation());
}

base::Json send_failure_tip_content(const api_types::AgentStreamErrorData& error,
                                    const std::optional<std::string>& code) {
  base::Json chosen_code;
  if (code) {
    chosen_code = *code;
  } else if (error.code) {
    chosen_code = std::string(base::wire_name(*error.code));
  }
  base::Json details = optional_text(error.detail);
  if (error.workspace_path) {
    details = base::Json::object();
    details["detail"] = optional_text(error.detail);
    details["workspace_path"] = *error.workspace_path;
  }
  base::Json content = base::Json::object();
  content["code"] = std::move(chosen_code);
  content["content"] = error.message;
  content["details"] = std::move(details);
  content["error"] = base::to_value(error);
  content["source"] = "send_failed";
  content["type"] = "error";
  return content;
}

base::Json stored_message_stream_payload(const db::models::MessageRow& row,
                                         std::string_view turn_id) {
  auto parsed = base::parse_json(row.content);
  base::Json payload = base::Json::object();
  payload["conversation_id"] = row.conversation_id;
  payload["data"] = parsed ? std::move(parsed->value) : base::Json(row.content);
  payload["hidden"] = row.hidden;
  payload["msg_id"] = row.msg_id ? *row.msg_id : row.id;
  payload["position"] = optional_text(row.position);
  payload["replace"] = true;
  payload["status"] = optional_text(row.status);
  payload["turn_id"] = std::string(turn_id);
  payload["type"] = row.type;
  return payload;
}

base::Task<std::expected<db::models::MessageRow, db::DbError>> insert_message_with_fresh_id(
    std::shared_ptr<db::IConversationRepository> repo, db::models::MessageRow row,
    std::string (*mint)()) {
  for (int attempt = 1;; ++attempt) {
    auto insert = repo->insert_message(row);
    auto inserted = co_await std::move(insert);
    if (inserted) co_return std::move(row);
    if (!is_message_id_collision(inserted.error()) || attempt >= kMessageInsertAttempts) {
      co_return std::unexpected(std::move(inserted.error()));
    }
    base::log::debug(kMessagePersistenceTarget, "message id already taken; drawing a new one",
                     {{"conversation_id", row.conversation_id}, {"id", row.id}});
    row.id = mint();
  }
}

std::expected<db::models::MessageRow, db::DbError> insert_message_with_fresh_id(
    db::ConversationTx& tx, db::models::MessageRow row, std::string (*mint)()) {
  for (int attempt = 1;; ++attempt) {
    auto inserted = tx.insert_message(row);
    if (inserted) return row;
    if (!is_message_id_collision(inserted.error()) || attempt >= kMessageInsertAttempts) {
      return std::unexpected(std::move(inserted.error()));
    }
    base::log::debug(kMessagePersistenceTarget, "message id already taken; drawing a new one",
                     {{"conversation_id", row.conversation_id}, {"id", row.id}});
    row.id = mint();
  }
}

base::Task<std::expected<void, db::DbError>> continue_message_clock_after_stored(
    db::SqliteConversationRepository& repo) {
  auto latest = co_await repo.latest_message_time();
  if (!latest) co_return std::unexpected(std::move(latest.error()));
  if (*latest) common::message_clock().continue_after(**latest);
  co_return std::expected<void, db::DbError>{};
}

base::Task<std::optional<db::models::MessageRow>> ConversationService::persist_send_failure_tip(
    std::string conversation_id, api_types::AgentStreamErrorData error,
    std::optional<std::string> code) const {
  RuntimePersistenceCoordinator gate(runtime_state_);
  if (!gate.allows(conversation_id, RuntimeWriteKind::SendFailureTip)) co_return std::nullopt;

  db::models::MessageRow row;
  row.id = mint_msg_id();
  row.conversation_id = conversation_id;
  row.type = "tips";
  row.content = base::dump_compact(send_failure_tip_content(error, code));
  row.position = "center";
  row.status = "error";
  row.hidden = false;
  row.created_at = common::message_now_ms();

  auto insert = insert_message_with_fresh_id(conversation_repo_, std::move(row), &mint_msg_id);
  auto stored = co_await std::move(insert);
  if (!stored) {
    base::log::warn(kMessagePersistenceTarget, "Failed to persist send failure error tip",
                    {{"conversation_id", conversation_id}, {"error", stored.error().message()}});
    co_return std::nullopt;
  }
  co_return std::move(*stored);
}

base::Task<void> ConversationService::persist_and_broadcast_send_failure_tip(
    std::string conversation_id, std::string turn_id, ai_agent::AgentSendError error,
    std::optional<std::string> code) const {
  auto persist = persist_send_failure_tip(std::move(conversation_id), std::move(error.stream_error),
                                          std::move(code));
  auto stored = co_await std::move(persist);
  if (!stored) co_return;
  broadcaster_->broadcast(api_types::WsMessage::make(
      kMessageStreamEvent, stored_message_stream_payload(*stored, turn_id)));
}

}  // namespace quroui::conversation
