// Storage of the chat channels: configured bots (`assistant_plugins`),
// chat-platform users admitted to the agents (`assistant_users`), their
// chats (`assistant_sessions`), pairing codes (`assistant_pairing_codes`)
// and the messages that wait for a chat's next turn
// (`assistant_waiting_messages`), the messages the plugins took until they
// are handled (`assistant_incoming_messages`).
//
// Everything is stored as the caller gives it: the plugin `config` already
// holds its credentials in the stored-secret form. The repository stamps
// only `updated_at` of update_plugin_status and the `last_activity` of
// get_or_create_session (on reuse), update_session_conversation and
// update_session_agent_type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/channel.h"

namespace quroui::db {

// Changes of update_plugin_status, applied in field order. An absent field
// leaves its column as it is; none can be set back to NULL.
struct UpdatePluginStatusParams {
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::optional<bool> enabled;
};

class IChannelRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IChannelRepository() = default;

  // --- plugins ---
  virtual Result<std::vector<models::ChannelPluginRow>> get_all_plugins() = 0;
  virtual Result<std::optional<models::ChannelPluginRow>> get_plugin(std::string id) = 0;
  // Inserts, or overwrites every column of an existing id except
  // `created_at`.
  virtual Result<void> upsert_plugin(models::ChannelPluginRow plugin) = 0;
  // No field present: succeeds without touching the database. Otherwise
  // NotFound "Plugin '{id}' not found" when no row has the id.
  virtual Result<void> update_plugin_status(std::string id, UpdatePluginStatusParams params) = 0;
  virtual Result<void> delete_plugin(std::string id) = 0;

  // --- users ---
  // Newest authorisation first.
  virtual Result<std::vector<models::AssistantUserRow>> get_all_users() = 0;
  virtual Result<std::optional<models::AssistantUserRow>> get_user_by_platform(
      std::string platform_user_id, std::string platform_type) = 0;
  // Conflict "User '{platform_user_id}' on platform '{platform_type}' already
  // exists" on any unique violation (the pair or the id).
  virtual Result<void> create_user(models::AssistantUserRow user) = 0;
  virtual Result<std::optional<models::AssistantUserRow>> get_user(std::string id) = 0;
  virtual Result<void> update_user_last_active(std::string id, std::int64_t time) = 0;
  // Also removes the user's sessions (foreign-key cascade).
  virtual Result<void> delete_user(std::string id) = 0;

  // --- sessions ---
  // Most recent activity first.
  virtual Result<std::vector<models::AssistantSessionRow>> get_all_sessions() = 0;
  virtual Result<std::optional<models::AssistantSessionRow>> get_session(std::string id) = 0;
  // The session of (user, chat): the stored one with `last_activity` moved
  // to now, or, when there is none, `fresh` inserted as given (its own
  // `user_id` and `chat_id` are written) and returned unchanged. Lookup and
  // insert run in one write transaction, so concurrent first calls for one
  // pair create one session.
  virtual Result<models::AssistantSessionRow> get_or_create_session(
      std::string user_id, std::string chat_id, models::AssistantSessionRow fresh) = 0;
  virtual Result<void> update_session_activity(std::string id, std::int64_t time) = 0;
  virtual Result<void> update_session_conversation(std::string id, std::string conversation_id) = 0;
  virtual Result<void> update_session_agent_type(std::string id, std::string agent_type) = 0;
  virtual Result<void> delete_sessions_by_user(std::string user_id) = 0;
  virtual Result<void> delete_session_by_user_chat(std::string user_id, std::string chat_id) = 0;

  // --- messages waiting for a chat's next turn ---
  // Stores `message` (the table gives its id) unless `limit` messages of
  // its chat (user_id, chat_id) with an id above `after_id` already wait;
  // the new id, or none when that many wait. Count and insert run in one
  // write transaction, with, when `handles_incoming` is an incoming
  // message's id, that message marked handled (at `message.created_at`):
  // stored for the turn or not kept, it is never taken twice.
  virtual Result<std::optional<std::int64_t>> add_waiting_message(
      models::WaitingMessageRow message, std::int64_t after_id, std::size_t limit,
      std::int64_t handles_incoming = 0) = 0;
  // The chat's waiting messages, oldest first.
  virtual Result<std::vector<models::WaitingMessageRow>> get_waiting_messages(
      std::string user_id, std::string chat_id) = 0;
  // Every chat's, oldest first.
  virtual Result<std::vector<models::WaitingMessageRow>> get_all_waiting_messages() = 0;
  // Removes the chat's waiting messages up to and including `through_id`.
  virtual Result<void> delete_waiting_messages(std::string user_id, std::string chat_id,
                                               std::int64_t through_id) = 0;

  // --- messages the plugins took, until handled ---
  // Stores `message` (the table gives its id) unless one of its chat with
  // the same `delivery_key` is stored already; the new id, or none for
  // such a repeat. Handled messages older than `forget_before` go first.
  virtual Result<std::optional<std::int64_t>> add_incoming_message(
      models::IncomingMessageRow message, std::int64_t forget_before) = 0;
  // Sets `handled_at` and clears the body; one without a delivery key,
  // which nothing will look for, is removed instead.
  virtual Result<void> mark_incoming_handled(std::int64_t id, std::int64_t handled_at) = 0;
  // Those not handled, oldest first.
  virtual Result<std::vector<models::IncomingMessageRow>> get_unhandled_incoming_messages() = 0;

  // --- chat replies whose end is not delivered yet ---
  // Stores `reply` (again: kept as it is).
  virtual Result<void> add_open_reply(models::OpenReplyRow reply) = 0;
  virtual Result<void> delete_open_reply(std::string plugin_id, std::string chat_id,
                                         std::string message_id) = 0;
  // Every one, oldest first.
  virtual Result<std::vector<models::OpenReplyRow>> get_open_replies() = 0;

  // --- pairing codes ---
  // Conflict "Pairing code '{code}' already exists" for a code in use.
  virtual Result<void> create_pairing(models::PairingCodeRow pairing) = 0;
  // Codes with status "pending", newest request first, expired ones
  // included until a sweep marks them.
  virtual Result<std::vector<models::PairingCodeRow>> get_pending_pairings() = 0;
  virtual Result<std::optional<models::PairingCodeRow>> get_pairing_by_code(std::string code) = 0;
  virtual Result<void> update_pairing_status(std::string code, std::string status) = 0;
  // Marks pending codes with `expires_at` <= now as "expired" (none is
  // deleted); the number marked.
  virtual Result<std::uint64_t> cleanup_expired_pairings(std::int64_t now) = 0;

  // --- changes of several rows, each one write transaction: all or nothing ---
  // Marks every pending code of the pairing's (platform_user_id,
  // platform_type) "expired" and inserts `pairing`; the codes marked, in
  // the order of get_pending_pairings. Conflict "Pairing code '{code}'
  // already exists" when the code is in use.
  virtual Result<std::vector<std::string>> replace_pending_pairing(
      models::PairingCodeRow pairing) = 0;
  // Inserts `user` (create_user's Conflict) and marks `code` "approved";
  // NotFound "Pairing code '{code}' not pending" when the code is no longer
  // pending.
  virtual Result<void> approve_pairing(std::string code, models::AssistantUserRow user) = 0;
  // Deletes the sessions of (user, chat) and inserts `fresh` in their place.
  virtual Result<models::AssistantSessionRow> reset_session(std::string user_id,
                                                            std::string chat_id,
                                                            models::AssistantSessionRow fresh) = 0;
};

class SqliteChannelRepository final : public IChannelRepository {
 public:
  explicit SqliteChannelRepository(Database db) : db_(std::move(db)) {}

  // True when `error` is SQLite reporting a UNIQUE or PRIMARY KEY violation,
  // recognised by the text "UNIQUE constraint failed" in SQLite's message
  // (case-sensitive, anywhere in it).
  static bool is_unique_violation(const SqlError& error);

  Result<std::vector<models::ChannelPluginRow>> get_all_plugins() override;
  Result<std::optional<models::ChannelPluginRow>> get_plugin(std::string id) override;
  Result<void> upsert_plugin(models::ChannelPluginRow plugin) override;
  Result<void> update_plugin_status(std::string id, UpdatePluginStatusParams params) override;
  Result<void> delete_plugin(std::string id) override;

  Result<std::vector<models::AssistantUserRow>> get_all_users() override;
  Result<std::optional<models::AssistantUserRow>> get_user_by_platform(
      std::string platform_user_id, std::string platform_type) override;
  Result<void> create_user(models::AssistantUserRow user) override;
  Result<std::optional<models::AssistantUserRow>> get_user(std::string id) override;
  Result<void> update_user_last_active(std::string id, std::int64_t time) override;
  Result<void> delete_user(std::string id) override;

  Result<std::vector<models::AssistantSessionRow>> get_all_sessions() override;
  Result<std::optional<models::AssistantSessionRow>> get_session(std::string id) override;
  Result<models::AssistantSessionRow> get_or_create_session(
      std::string user_id, std::string chat_id, models::AssistantSessionRow fresh) override;
  Result<void> update_session_activity(std::string id, std::int64_t time) override;
  Result<void> update_session_conversation(std::string id, std::string conversation_id) override;
  Result<void> update_session_agent_type(std::string id, std::string agent_type) override;
  Result<void> delete_sessions_by_user(std::string user_id) override;
  Result<void> delete_session_by_user_chat(std::string user_id, std::string chat_id) override;

  Result<std::optional<std::int64_t>> add_waiting_message(models::WaitingMessageRow message,
                                                          std::int64_t after_id, std::size_t limit,
                                                          std::int64_t handles_incoming) override;
  Result<std::vector<models::WaitingMessageRow>> get_waiting_messages(std::string user_id,
                                                                      std::string chat_id) override;
  Result<std::vector<models::WaitingMessageRow>> get_all_waiting_messages() override;
  Result<void> add_open_reply(models::OpenReplyRow reply) override;
  Result<void> delete_open_reply(std::string plugin_id, std::string chat_id,
                                 std::string message_id) override;
  Result<std::vector<models::OpenReplyRow>> get_open_replies() override;
  Result<void> delete_waiting_messages(std::string user_id, std::string chat_id,
                                       std::int64_t through_id) override;

  Result<std::optional<std::int64_t>> add_incoming_message(models::IncomingMessageRow message,
                                                           std::int64_t forget_before) override;
  Result<void> mark_incoming_handled(std::int64_t id, std::int64_t handled_at) override;
  Result<std::vector<models::IncomingMessageRow>> get_unhandled_incoming_messages() override;

  Result<void> create_pairing(models::PairingCodeRow pairing) override;
  Result<std::vector<models::PairingCodeRow>> get_pending_pairings() override;
  Result<std::optional<models::PairingCodeRow>> get_pairing_by_code(std::string code) override;
  Result<void> update_pairing_status(std::string code, std::string status) override;
  Result<std::uint64_t> cleanup_expired_pairings(std::int64_t now) override;

  Result<std::vector<std::string>> replace_pending_pairing(models::PairingCodeRow pairing) override;
  Result<void> approve_pairing(std::string code, models::AssistantUserRow user) override;
  Result<models::AssistantSessionRow> reset_session(std::string user_id, std::string chat_id,
                                                    models::AssistantSessionRow fresh) override;

 private:
  Database db_;
};

}  // namespace quroui::db
