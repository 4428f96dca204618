// The write transactions of SqliteConversationRepository: ConversationTx
// over the transaction's connection. Every operation runs the same statement
// function as the asynchronous operation of its name, so the two forms
// cannot drift apart.
#include <utility>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/acp_session_sql.h"
#include "quroui_db/repository/assistant_sql.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/repository/conversation_sql.h"

namespace quroui::db {

namespace {

// Bound to the connection of one open transaction, for the duration of the
// body only.
class ConnectionConversationTx final : public ConversationTx {
 public:
  explicit ConnectionConversationTx(Connection& c) : c_(c) {}

  Result<std::optional<ConversationRow>> get(const std::string& id) override {
    return conversation_sql::get(c_, id);
  }

  Result<void> create(const ConversationRow& row) override {
    return conversation_sql::create(c_, row);
  }

  Result<void> update(const std::string& id, const ConversationRowUpdate& update) override {
    auto statement = conversation_sql::update_statement(id, update);
    if (!statement) return {};
    return conversation_sql::run_update(c_, id, *statement);
  }

  Result<bool> update_extra_if_unchanged(const std::string& id, const std::string& expected_extra,
                                         const std::string& new_extra) override {
    auto changed = c_.execute("UPDATE conversations SET extra = ? WHERE id = ? AND extra = ?",
                              new_extra, id, expected_extra);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    return *changed > 0;
  }

  Result<void> remove(const std::string& id) override { return conversation_sql::remove(c_, id); }

  Result<std::optional<MessageRow>> get_message(const std::string& conversation_id,
                                                const std::string& id) override {
    return conversation_sql::get_message(c_, conversation_id, id);
  }

  Result<std::optional<MessageRow>> get_message_by_msg_id(const std::string& conversation_id,
                                                          const std::string& msg_id,
                                                          const std::string& type) override {
    return conversation_sql::get_message_by_msg_id(c_, conversation_id, msg_id, type);
  }

  Result<void> insert_message(const MessageRow& row) override {
    return conversation_sql::insert_message(c_, row);
  }

  Result<void> update_message(const std::string& id, const MessageRowUpdate& update) override {
    return conversation_sql::update_message(c_, std::nullopt, id, update);
  }

  Result<void> update_conversation_message(const std::string& conversation_id,
                                           const std::string& id,
                                           const MessageRowUpdate& update) override {
    return conversation_sql::update_message(c_, conversation_id, id, update);
  }

  Result<bool> clear_history(const std::string& conversation_id, std::int64_t batch) override {
    return conversation_sql::clear_history(c_, conversation_id, batch);
  }

  Result<bool> delete_acp_session(const std::string& conversation_id) override {
    return acp_session_sql::remove(c_, conversation_id);
  }

  Result<models::AcpSessionRow> create_acp_session(const AcpSessionRowInput& input) override {
    return acp_session_sql::create(c_, input, common::now_ms());
  }

  Result<bool> save_acp_runtime_state(const std::string& conversation_id,
                                      const PersistedSessionStateUpdate& update) override {
    return acp_session_sql::save_runtime_state(c_, conversation_id, update, common::now_ms());
  }

  Result<std::optional<SnapshotRow>> get_assistant_snapshot(
      const std::string& conversation_id) override {
    return conversation_sql::get_snapshot(c_, conversation_id);
  }

  Result<std::optional<SnapshotRow>> upsert_assistant_snapshot(
      const models::ConversationAssistantSnapshotFields& input) override {
    return conversation_sql::upsert_snapshot(c_, input, common::now_ms());
  }

  Result<std::optional<models::AssistantDefinitionRow>> get_assistant_definition_by_key(
      const std::string& assistant_key) override {
    return assistant_sql::definition_by_key(c_, assistant_key);
  }

  Result<std::optional<models::AssistantPreferenceRow>> get_assistant_preference(
      const std::string& definition_id) override {
    return assistant_sql::preference(c_, definition_id);
  }

  Result<models::AssistantPreferenceRow> upsert_assistant_preference(
      const models::AssistantPreferenceFields& input) override {
    return assistant_sql::upsert_preference(c_, input);
  }

 private:
  Connection& c_;
};

// The error side of the transaction's job: a failure of SQLite, or none
// when the body chose to roll back. Connection::write_transaction rolls
// back on either.
struct TxStop {
  TxStop() = default;
  TxStop(DbError e) : failure(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  std::optional<DbError> failure;
};

}  // namespace

auto SqliteConversationRepository::write_transaction(std::function<bool(ConversationTx&)> body)
    -> Result<void> {
  auto job = [body = std::move(body)](Connection& c) -> std::expected<void, TxStop> {
    ConnectionConversationTx tx(c);
    if (!body(tx)) return std::unexpected(TxStop{});
    return {};
  };
  auto done = co_await db_.write_transaction(std::move(job));
  if (!done && done.error().failure) co_return std::unexpected(std::move(*done.error().failure));
  co_return std::expected<void, DbError>();
}

}  // namespace quroui::db
