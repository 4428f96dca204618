// Conversations and everything that hangs off one: its messages, the message
// search, its artifacts (scheduled-job triggers and skill suggestions) and
// the frozen settings of the assistant it was created from.
//
// IConversationRepository is the only way in which the tables
// `conversations`, `messages`, `conversation_artifacts` and
// `conversation_assistant_snapshots` are read and written. Services share
// one instance as std::shared_ptr<IConversationRepository>.
//
//   auto repo = std::make_shared<SqliteConversationRepository>(db);
//   auto page = co_await repo->list_paginated(user_id, {.limit = 20});
//   auto next = co_await repo->list_paginated(user_id,
//       {.cursor = page->items.back().id, .limit = 20});
//
// Times are the caller's (now_ms()); the repository stamps only the
// assistant snapshot. Ids are the caller's. Every failure of SQLite is
// DbError::Query; a missing row is an absent result, except where an
// operation below names DbError::NotFound.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_common/pagination.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/acp_session.h"
#include "quroui_db/models/assistant.h"
#include "quroui_db/models/conversation.h"
#include "quroui_db/models/conversation_artifact.h"
#include "quroui_db/models/message.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/row.h"
#include "quroui_db/shared_writes.h"

namespace quroui::db {

// A partial update of a conversation. An absent field leaves its column
// untouched; the Patch fields also take an explicit null (the column becomes
// NULL). `extra` replaces the whole JSON text. `updated_at` is written only
// when given.
struct ConversationRowUpdate {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  base::Patch<std::int64_t> pinned_at;
  base::Patch<std::string> model;
  std::optional<std::string> extra;
  std::optional<std::string> status;
  std::optional<std::int64_t> updated_at;
};

// What list_paginated lists. `cursor` is the id of the last conversation of
// the previous page; `limit` 0 means 20 and has no upper bound here.
// `cron_job_id` matches "$.cronJobId" or "$.cron_job_id" of extra.
struct ConversationFilters {
  std::optional<std::string> cursor;
  std::uint32_t limit = 0;
  std::optional<std::string> source;
  std::optional<std::string> cron_job_id;
  std::optional<bool> pinned;
};

// A partial update of a message; absent fields stay. `status` takes an
// explicit null. Messages have no update time.
struct MessageRowUpdate {
  std::optional<std::string> content;
  base::Patch<std::string> status;
  std::optional<bool> hidden;
};

// One hit of search_messages: the message and its conversation.
struct MessageSearchRow {
  std::string message_id;
  std::string type;
  std::string content;
  std::int64_t created_at = 0;
  std::string conversation_id;
  std::string conversation_name;
  std::string conversation_type;
  std::string conversation_extra;
  std::optional<std::string> conversation_model;
  std::optional<std::string> conversation_status;
  std::optional<std::string> conversation_source;
  std::optional<std::string> conversation_channel_chat_id;
  bool conversation_pinned = false;
  std::optional<std::int64_t> conversation_pinned_at;
  std::int64_t conversation_created_at = 0;
  std::int64_t conversation_updated_at = 0;

  friend bool operator==(const MessageSearchRow&, const MessageSearchRow&) = default;
};
constexpr auto sql_row(base::Tag<MessageSearchRow>) {
  using R = MessageSearchRow;
  return row<R>(column("message_id", &R::message_id), column("type", &R::type),
                column("content", &R::content), column("created_at", &R::created_at),
                column("conversation_id", &R::conversation_id),
                column("conversation_name", &R::conversation_name),
                column("conversation_type", &R::conversation_type),
                column("conversation_extra", &R::conversation_extra),
                column("conversation_model", &R::conversation_model),
                column("conversation_status", &R::conversation_status),
                column("conversation_source", &R::conversation_source),
                column("conversation_channel_chat_id", &R::conversation_channel_chat_id),
                column("conversation_pinned", &R::conversation_pinned),
                column("conversation_pinned_at", &R::conversation_pinned_at),
                column("conversation_created_at", &R::conversation_created_at),
                column("conversation_updated_at", &R::conversation_updated_at));
}

// The values of a conversation's assistant snapshot; the repository stamps
// the times.
using ConversationAssistantSnapshotInput = models::ConversationAssistantSnapshotFields;

// The operations of one write transaction of the conversation tables
// (IConversationRepository::write_transaction). They run synchronously on
// the transaction's connection, on the database's blocking pool, and are
// committed or rolled back together. Each behaves as the operation of the
// same name of its repository (the same statement, NotFound text and
// result); none opens a transaction of its own.
//
//   // Named first: under GCC 12 a std::function temporary inside a
//   // co_await expression is destroyed twice (docs/quroui_db.md).
//   std::function<bool(db::ConversationTx&)> body = [&](db::ConversationTx& tx) {
//     auto row = tx.get(id);
//     if (!row || !*row) return false;
//     ... merge into (*row)->extra ...
//     return tx.update(id, {.extra = merged}).has_value();
//   };
//   auto done = co_await repo->write_transaction(std::move(body));
class ConversationTx {
 public:
  template <class T>
  using Result = std::expected<T, DbError>;
  using ConversationRow = models::ConversationRow;
  using MessageRow = models::MessageRow;
  using SnapshotRow = models::ConversationAssistantSnapshotRow;

  virtual ~ConversationTx() = default;

  virtual Result<std::optional<ConversationRow>> get(const std::string& id) = 0;
  // As IConversationRepository::create.
  virtual Result<void> create(const ConversationRow& row) = 0;
  // As IConversationRepository::update.
  virtual Result<void> update(const std::string& id, const ConversationRowUpdate& update) = 0;
  // Sets `extra` to `new_extra` only while the stored text is exactly
  // `expected_extra`; true when it did. updated_at is not touched.
  virtual Result<bool> update_extra_if_unchanged(const std::string& id,
                                                 const std::string& expected_extra,
                                                 const std::string& new_extra) = 0;
  // As IConversationRepository::remove.
  virtual Result<void> remove(const std::string& id) = 0;
  // As IConversationRepository::get_message, get_message_by_msg_id and
  // insert_message.
  virtual Result<std::optional<MessageRow>> get_message(const std::string& conversation_id,
                                                        const std::string& id) = 0;
  virtual Result<std::optional<MessageRow>> get_message_by_msg_id(
      const std::string& conversation_id, const std::string& msg_id, const std::string& type) = 0;
  virtual Result<void> insert_message(const MessageRow& row) = 0;
  // As IConversationRepository::update_message.
  virtual Result<void> update_message(const std::string& id, const MessageRowUpdate& update) = 0;
  // As IConversationRepository::update_conversation_message.
  virtual Result<void> update_conversation_message(const std::string& conversation_id,
                                                   const std::string& id,
                                                   const MessageRowUpdate& update) = 0;
  // Empties the conversation's history for every reader in a write of
  // bounded length, whatever the history's size: up to `batch` of its
  // messages and artifacts go with it, the rest afterwards, a batch per
  // write (purge_removed_rows, after the commit). True when rows were left.
  virtual Result<bool> clear_history(const std::string& conversation_id, std::int64_t batch) = 0;
  // Deletes the conversation's acp_session row; true when there was one.
  virtual Result<bool> delete_acp_session(const std::string& conversation_id) = 0;
  // As IAcpSessionRepository::create (the Conflict text included).
  virtual Result<models::AcpSessionRow> create_acp_session(const AcpSessionRowInput& input) = 0;
  // As IAcpSessionRepository::save_runtime_state, inside this transaction.
  virtual Result<bool> save_acp_runtime_state(const std::string& conversation_id,
                                              const PersistedSessionStateUpdate& update) = 0;

  virtual Result<std::optional<SnapshotRow>> get_assistant_snapshot(
      const std::string& conversation_id) = 0;
  virtual Result<std::optional<SnapshotRow>> upsert_assistant_snapshot(
      const models::ConversationAssistantSnapshotFields& input) = 0;
  // As IAssistantDefinitionRepository::get_by_key.
  virtual Result<std::optional<models::AssistantDefinitionRow>> get_assistant_definition_by_key(
      const std::string& assistant_key) = 0;
  // As IAssistantPreferenceRepository::get and ::upsert.
  virtual Result<std::optional<models::AssistantPreferenceRow>> get_assistant_preference(
      const std::string& definition_id) = 0;
  virtual Result<models::AssistantPreferenceRow> upsert_assistant_preference(
      const models::AssistantPreferenceFields& input) = 0;
};

class IConversationRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;
  using ConversationRow = models::ConversationRow;
  using MessageRow = models::MessageRow;
  using ArtifactRow = models::ConversationArtifactRow;
  using SnapshotRow = models::ConversationAssistantSnapshotRow;

  virtual ~IConversationRepository() = default;

  // --- conversations ---------------------------------------------------------

  // The conversation with this id, whoever owns it.
  virtual Result<std::optional<ConversationRow>> get(std::string id) = 0;
  // Inserts the row as given (all thirteen columns). An existing id, an
  // unknown user, a status outside pending/running/finished or an extra that
  // is not JSON fail with DbError::Query.
  virtual Result<void> create(ConversationRow row) = 0;
  // Writes the present fields; with none present succeeds without looking
  // at the id. NotFound "Conversation '{id}' not found" when no row matched.
  virtual Result<void> update(std::string id, ConversationRowUpdate update) = 0;
  // Deletes the conversation; its messages, artifacts and assistant snapshot
  // go with it (foreign keys). Its ACP session row and scheduled jobs stay.
  // NotFound "Conversation '{id}' not found" when there was none.
  virtual Result<void> remove(std::string id) = 0;
  // The first step of deleting a conversation in writes of bounded length,
  // for a conversation of any size. One transaction deletes the
  // conversation row, its ACP session row, its assistant snapshot and up to
  // `batch` of its messages and of its artifacts, and clears the
  // conversation of the channel sessions that named it (as the schema's
  // ON DELETE SET NULL does). From its commit on, no reader finds the
  // conversation nor any row of it: messages and artifacts are read only
  // through a conversation that exists. True when rows are left, for
  // purge_removed_rows; unlike remove() this never holds the database for
  // longer than one batch. NotFound "Conversation '{id}' not found" when
  // there was none.
  virtual Result<bool> remove_in_steps(std::string id, std::int64_t batch) = 0;
  // A later step: deletes up to `batch` messages, then artifacts, of a
  // conversation that no longer exists, or of those a reset cleared
  // (ConversationTx::clear_history), and answers how many; 0 once none is
  // left. No row a reader can see is ever touched.
  virtual Result<std::int64_t> purge_removed_rows(std::string conversation_id,
                                                  std::int64_t batch) = 0;
  // The conversations that no longer exist but still have messages or
  // artifacts, and those whose cleared rows are not all gone (a purge cut
  // short by a stop or a crash), by id.
  virtual Result<std::vector<std::string>> list_removed_with_rows() = 0;
  // One page of the user's conversations, most recently updated first, ties
  // by id descending; keyset paging on the cursor row. `total` counts every
  // match of the user and filters, whatever the cursor; a cursor that names
  // no conversation of this user gives an empty page.
  virtual Result<common::PaginatedResult<ConversationRow>> list_paginated(
      std::string user_id, ConversationFilters filters) = 0;
  // The most recently updated conversation of a chat on a channel.
  virtual Result<std::optional<ConversationRow>> find_by_source_and_chat(
      std::string user_id, std::string source, std::string channel_chat_id, std::string type) = 0;
  // The user's conversations of a scheduled job, most recently updated first.
  virtual Result<std::vector<ConversationRow>> list_by_cron_job(std::string user_id,
                                                                std::string cron_job_id) = 0;
  // The user's other conversations with the same non-empty "workspace" in
  // extra, most recently updated first; empty when the anchor has none.
  // NotFound "Conversation '{id}' not found" when the anchor is not the
  // user's.
  virtual Result<std::vector<ConversationRow>> list_associated(std::string user_id,
                                                               std::string conversation_id) = 0;
  // True when some conversation, of any user, stores exactly `workspace` as
  // the "workspace" of its extra.
  virtual Result<bool> has_workspace(std::string workspace) = 0;

  // --- assistant snapshot ----------------------------------------------------

  virtual Result<std::optional<SnapshotRow>> get_assistant_snapshot(
      std::string conversation_id) = 0;
  // Inserts or replaces the snapshot (created_at of an existing one stays)
  // and returns it as stored.
  virtual Result<std::optional<SnapshotRow>> upsert_assistant_snapshot(
      ConversationAssistantSnapshotInput input) = 0;
  // True when a snapshot was deleted.
  virtual Result<bool> delete_assistant_snapshot(std::string conversation_id) = 0;

  // --- messages ----------------------------------------------------------------

  // One page (1-based; 0 is 1) of the conversation's messages by created_at
  // then id, oldest first unless `descending`. `page_size` 0 means 50.
  // Messages of type cron_trigger and skill_suggest are left out of the
  // items and the total; hidden messages are in.
  virtual Result<common::PaginatedResult<MessageRow>> get_messages(std::string conversation_id,
                                                                   std::uint32_t page,
                                                                   std::uint32_t page_size,
                                                                   bool descending) = 0;
  // The message, unless it is a cron_trigger or skill_suggest row.
  virtual Result<std::optional<MessageRow>> get_message(std::string conversation_id,
                                                        std::string id) = 0;
  // Inserts the row as given (all nine columns).
  virtual Result<void> insert_message(MessageRow row) = 0;
  // Writes the present fields of the message with this id, in whichever
  // conversation it is; with none present succeeds at once. NotFound
  // "Message '{id}' not found" when no row matched. Callers that know the
  // conversation use update_conversation_message.
  virtual Result<void> update_message(std::string id, MessageRowUpdate update) = 0;
  // As update_message, but only a message of this conversation matches, so
  // an id that belongs to another conversation is NotFound and changes
  // nothing there.
  virtual Result<void> update_conversation_message(std::string conversation_id, std::string id,
                                                   MessageRowUpdate update) = 0;
  virtual Result<void> delete_messages_by_conversation(std::string conversation_id) = 0;
  // A message by its streamed-message id and type (cron_trigger and
  // skill_suggest included).
  virtual Result<std::optional<MessageRow>> get_message_by_msg_id(std::string conversation_id,
                                                                  std::string msg_id,
                                                                  std::string type) = 0;
  // Agent messages a previous run left open (left-hand text, thinking or
  // ACP tool call in status work or pending) across all users, oldest first.
  virtual Result<std::vector<MessageRow>> list_stale_runtime_messages() = 0;
  // One page (1-based; page size 0 means 20) of the user's messages whose
  // stored JSON text contains `query` (ASCII letters without regard to
  // case; every other character, % and _ included, literally), newest
  // first. Covers every type, hidden ones included; never another user's.
  virtual Result<common::PaginatedResult<MessageSearchRow>> search_messages(
      std::string user_id, std::string query, std::uint32_t page, std::uint32_t page_size) = 0;

  // --- artifacts ---------------------------------------------------------------

  // The conversation's artifacts by created_at, then id.
  virtual Result<std::vector<ArtifactRow>> list_artifacts(std::string conversation_id) = 0;
  virtual Result<std::optional<ArtifactRow>> get_artifact(std::string conversation_id,
                                                          std::string id) = 0;
  // Inserts the artifact or replaces every column of the one with its id but
  // created_at (it may move to another conversation); returns it as stored.
  virtual Result<ArtifactRow> upsert_artifact(ArtifactRow row) = 0;
  // Sets status and updated_at; the artifact as stored, or none when the
  // conversation has no artifact with this id.
  virtual Result<std::optional<ArtifactRow>> update_artifact_status(std::string conversation_id,
                                                                    std::string id,
                                                                    std::string status,
                                                                    std::int64_t updated_at) = 0;
  // Marks the job's skill suggestions that are not saved yet as saved at
  // `updated_at`, then returns all of the job's skill suggestions (saved
  // earlier ones keep their time) by created_at, then id.
  virtual Result<std::vector<ArtifactRow>> mark_skill_suggest_artifacts_saved(
      std::string cron_job_id, std::int64_t updated_at) = 0;
  virtual Result<void> delete_artifacts_by_conversation(std::string conversation_id) = 0;
  // The conversation's cron_trigger messages (the legacy form of a trigger)
  // by created_at, then id.
  virtual Result<std::vector<MessageRow>> list_legacy_cron_trigger_messages(
      std::string conversation_id) = 0;

  // --- transactions --------------------------------------------------------------

  // Runs `body` inside one write transaction (BEGIN IMMEDIATE … COMMIT) on
  // a pooled connection, on the database's blocking pool. `body` answers
  // true to commit and false to roll back; the operations of the
  // ConversationTx report their own failures to it, and it decides. A
  // failed statement normally undoes only itself, so a body that commits
  // after a failure keeps its other writes (an I/O or disk-full error ends
  // the whole transaction; COMMIT then fails). A rollback the body chose is
  // a success of write_transaction: the result is a DbError only when no
  // connection could be had or BEGIN or COMMIT failed (nothing is written
  // then). An exception thrown by `body` rolls back and reaches the
  // awaiter. The ConversationTx is valid only while `body` runs. `body`
  // runs on a blocking thread, so it must not call the asynchronous
  // operations of any repository, nor wait for anything but SQLite.
  // Concurrent transactions wait for each other (BEGIN IMMEDIATE, 5 s busy
  // timeout), which serialises read-merge-write updates of one row.
  virtual Result<void> write_transaction(std::function<bool(ConversationTx&)> body) = 0;
};

class SqliteConversationRepository final : public IConversationRepository {
 public:
  explicit SqliteConversationRepository(Database db);

  Result<std::optional<ConversationRow>> get(std::string id) override;
  Result<void> create(ConversationRow row) override;
  Result<void> update(std::string id, ConversationRowUpdate update) override;
  Result<void> remove(std::string id) override;
  Result<bool> remove_in_steps(std::string id, std::int64_t batch) override;
  Result<std::int64_t> purge_removed_rows(std::string conversation_id, std::int64_t batch) override;
  Result<std::vector<std::string>> list_removed_with_rows() override;
  Result<common::PaginatedResult<ConversationRow>> list_paginated(
      std::string user_id, ConversationFilters filters) override;
  Result<std::optional<ConversationRow>> find_by_source_and_chat(std::string user_id,
                                                                 std::string source,
                                                                 std::string channel_chat_id,
                                                                 std::string type) override;
  Result<std::vector<ConversationRow>> list_by_cron_job(std::string user_id,
                                                        std::string cron_job_id) override;
  Result<std::vector<ConversationRow>> list_associated(std::string user_id,
                                                       std::string conversation_id) override;
  Result<bool> has_workspace(std::string workspace) override;

  Result<std::optional<SnapshotRow>> get_assistant_snapshot(std::string conversation_id) override;
  Result<std::optional<SnapshotRow>> upsert_assistant_snapshot(
      ConversationAssistantSnapshotInput input) override;
  Result<bool> delete_assistant_snapshot(std::string conversation_id) override;

  Result<common::PaginatedResult<MessageRow>> get_messages(std::string conversation_id,
                                                           std::uint32_t page,
                                                           std::uint32_t page_size,
                                                           bool descending) override;
  Result<std::optional<MessageRow>> get_message(std::string conversation_id,
                                                std::string id) override;
  Result<void> insert_message(MessageRow row) override;
  Result<void> update_message(std::string id, MessageRowUpdate update) override;
  Result<void> update_conversation_message(std::string conversation_id, std::string id,
                                           MessageRowUpdate update) override;
  Result<void> delete_messages_by_conversation(std::string conversation_id) override;
  Result<std::optional<MessageRow>> get_message_by_msg_id(std::string conversation_id,
                                                          std::string msg_id,
                                                          std::string type) override;
  Result<std::vector<MessageRow>> list_stale_runtime_messages() override;
  // The largest created_at of the stored messages, none without any: one
  // probe of the created_at index. The start-up moves the message clock
  // (quroui_common/message_clock.h) past it.
  Result<std::optional<std::int64_t>> latest_message_time();
  Result<common::PaginatedResult<MessageSearchRow>> search_messages(
      std::string user_id, std::string query, std::uint32_t page, std::uint32_t page_size) override;

  Result<std::vector<ArtifactRow>> list_artifacts(std::string conversation_id) override;
  Result<std::optional<ArtifactRow>> get_artifact(std::string conversation_id,
                                                  std::string id) override;
  Result<ArtifactRow> upsert_artifact(ArtifactRow row) override;
  Result<std::optional<ArtifactRow>> update_artifact_status(std::string conversation_id,
                                                            std::string id, std::string status,
                                                            std::int64_t updated_at) override;
  Result<std::vector<ArtifactRow>> mark_skill_suggest_artifacts_saved(
      std::string cron_job_id, std::int64_t updated_at) override;
  Result<void> delete_artifacts_by_conversation(std::string conversation_id) override;
  Result<std::vector<MessageRow>> list_legacy_cron_trigger_messages(
      std::string conversation_id) override;
  Result<void> write_transaction(std::function<bool(ConversationTx&)> body) override;

 private:
  Result<void> update_message_where(std::optional<std::string> conversation_id, std::string id,
                                    MessageRowUpdate update);

  using ArtifactLine = SharedWrites<ArtifactRow, std::expected<ArtifactRow, DbError>>;
  Database db_;
  std::shared_ptr<ArtifactLine> artifacts_;
};

// The window of one page of an offset-paged list, in 64-bit arithmetic so
// that no page number or page size can wrap it: `size` is the page size (or
// `default_size` for 0), `probe` one more (the row that tells whether more
// follow) and `offset` the rows before the page (page 0 counts as page 1),
// capped at the largest offset SQLite takes.
struct PageWindow {
  std::int64_t size = 0;
  std::int64_t probe = 0;
  std::int64_t offset = 0;
};
PageWindow page_window(std::uint32_t page, std::uint32_t page_size, std::uint32_t default_size);

}  // namespace quroui::db
