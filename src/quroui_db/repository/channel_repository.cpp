#include "quroui_db/repository/channel_repository.h"

#include <fmt/format.h>

#include <utility>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::AssistantSessionRow;
using models::AssistantUserRow;
using models::ChannelPluginRow;
using models::IncomingMessageRow;
using models::PairingCodeRow;
using models::WaitingMessageRow;
using repo_support::query_failed;

std::string plugin_not_found(std::string_view id) {
  return fmt::format("Plugin '{}' not found", id);
}
std::string user_not_found(std::string_view id) { return fmt::format("User '{}' not found", id); }
std::string session_not_found(std::string_view id) {
  return fmt::format("Session '{}' not found", id);
}
std::string pairing_not_found(std::string_view code) {
  return fmt::format("Pairing code '{}' not found", code);
}

}  // namespace

bool SqliteChannelRepository::is_unique_violation(const SqlError& error) {
  return error.kind() == SqlError::Kind::Database &&
         error.detail().find("UNIQUE constraint failed") != std::string::npos;
}

namespace {

// Shared by the single inserts and the transactions that include them.
std::expected<void, DbError> insert_pairing_row(Connection& c, const PairingCodeRow& p) {
  auto r = c.execute(
      "INSERT INTO assistant_pairing_codes (code, platform_user_id, platform_type, "
      "display_name, requested_at, expires_at, status) VALUES (?, ?, ?, ?, ?, ?, ?)",
      p.code, p.platform_user_id, p.platform_type, p.display_name, p.requested_at, p.expires_at,
      p.status);
  if (r) return {};
  if (SqliteChannelRepository::is_unique_violation(r.error())) {
    return std::unexpected(
        DbError::Conflict(fmt::format("Pairing code '{}' already exists", p.code)));
  }
  return query_failed(std::move(r.error()));
}

std::expected<void, DbError> insert_user_row(Connection& c, const AssistantUserRow& u) {
  auto r = c.execute(
      "INSERT INTO assistant_users (id, platform_user_id, platform_type, display_name, "
      "authorized_at, last_active, session_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      u.id, u.platform_user_id, u.platform_type, u.display_name, u.authorized_at, u.last_active,
      u.session_id);
  if (r) return {};
  if (SqliteChannelRepository::is_unique_violation(r.error())) {
    return std::unexpected(DbError::Conflict(fmt::format(
        "User '{}' on platform '{}' already exists", u.platform_user_id, u.platform_type)));
  }
  return query_failed(std::move(r.error()));
}

std::expected<void, DbError> insert_session_row(Connection& c, const AssistantSessionRow& s) {
  auto r = c.execute(
      "INSERT INTO assistant_sessions (id, user_id, agent_type, conversation_id, workspace, "
      "chat_id, created_at, last_activity) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      s.id, s.user_id, s.agent_type, s.conversation_id, s.workspace, s.chat_id, s.created_at,
      s.last_activity);
  if (!r) return query_failed(std::move(r.error()));
  return {};
}

// One without a delivery key is removed: no repeat of it can be told apart.
std::expected<void, DbError> mark_incoming_row_handled(Connection& c, std::int64_t id,
                                                       std::int64_t handled_at) {
  auto r = c.execute(
      "UPDATE assistant_incoming_messages SET handled_at = ?, body = NULL "
      "WHERE id = ? AND delivery_key IS NOT NULL",
      handled_at, id);
  if (!r) return query_failed(std::move(r.error()));
  if (*r == 0) {
    auto removed = c.execute("DELETE FROM assistant_incoming_messages WHERE id = ?", id);
    if (!removed) return query_failed(std::move(removed.error()));
  }
  return {};
}

}  // namespace

// --- plugins ----------------------------------------------------------------------

IChannelRepository::Result<std::vector<ChannelPluginRow>>
SqliteChannelRepository::get_all_plugins() {
  return repo_support::fetch_all<ChannelPluginRow>(
      db_, "SELECT * FROM assistant_plugins ORDER BY created_at ASC");
}

IChannelRepository::Result<std::optional<ChannelPluginRow>> SqliteChannelRepository::get_plugin(
    std::string id) {
  return repo_support::fetch_optional<ChannelPluginRow>(
      db_, "SELECT * FROM assistant_plugins WHERE id = ?", std::move(id));
}

IChannelRepository::Result<void> SqliteChannelRepository::upsert_plugin(ChannelPluginRow plugin) {
  auto job = [p = std::move(plugin)](Connection& c) -> std::expected<void, DbError> {
    auto r = c.execute(
        "INSERT INTO assistant_plugins (id, type, name, enabled, config, status, last_connected, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET type = excluded.type, name = excluded.name, "
        "enabled = excluded.enabled, config = excluded.config, status = excluded.status, "
        "last_connected = excluded.last_connected, updated_at = excluded.updated_at",
        p.id, p.type, p.name, p.enabled, p.config, p.status, p.last_connected, p.created_at,
        p.updated_at);
    if (!r) return query_failed(std::move(r.error()));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

IChannelRepository::Result<void> SqliteChannelRepository::update_plugin_status(
    std::string id, UpdatePluginStatusParams params) {
  repo_support::SetList set;
  if (params.status) set.add("status = ?", std::move(*params.status));
  if (params.last_connected) set.add("last_connected = ?", *params.last_connected);
  if (params.enabled) set.add("enabled = ?", *params.enabled);
  if (set.empty()) co_return std::expected<void, DbError>();
  set.add("updated_at = ?", common::now_ms());
  auto job = [id = std::move(id),
              set = std::move(set)](Connection& c) mutable -> std::expected<void, DbError> {
    std::string sql = fmt::format("UPDATE assistant_plugins SET {} WHERE id = ?", set.joined());
    set.values().emplace_back(id);
    auto changed = repo_support::execute_values(c, sql, set.values());
    if (!changed) return query_failed(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(DbError::NotFound(plugin_not_found(id)));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

IChannelRepository::Result<void> SqliteChannelRepository::delete_plugin(std::string id) {
  std::string not_found = plugin_not_found(id);
  return repo_support::execute_on_row(db_, "DELETE FROM assistant_plugins WHERE id = ?",
                                      std::move(not_found), std::move(id));
}

// --- users ------------------------------------------------------------------------

IChannelRepository::Result<std::vector<AssistantUserRow>> SqliteChannelRepository::get_all_users() {
  return repo_support::fetch_all<AssistantUserRow>(
      db_, "SELECT * FROM assistant_users ORDER BY authorized_at DESC");
}

IChannelRepository::Result<std::optional<AssistantUserRow>>
SqliteChannelRepository::get_user_by_platform(std::string platform_user_id,
                                              std::string platform_type) {
  return repo_support::fetch_optional<AssistantUserRow>(
      db_, "SELECT * FROM assistant_users WHERE platform_user_id = ? AND platform_type = ?",
      std::move(platform_user_id), std::move(platform_type));
}

IChannelRepository::Result<void> SqliteChannelRepository::create_user(AssistantUserRow user) {
  auto job = [u = std::move(user)](Connection& c) { return insert_user_row(c, u); };
  co_return co_await db_.run(std::move(job));
}

IChannelRepository::Result<std::optional<AssistantUserRow>> SqliteChannelRepository::get_user(
    std::string id) {
  return repo_support::fetch_optional<AssistantUserRow>(
      db_, "SELECT * FROM assistant_users WHERE id = ?", std::move(id));
}

IChannelRepository::Result<void> SqliteChannelRepository::update_user_last_active(
    std::string id, std::int64_t time) {
  std::string not_found = user_not_found(id);
  return repo_support::execute_on_row(db_,
                                      "UPDATE assistant_users SET last_active = ? WHERE id = ?",
                                      std::move(not_found), time, std::move(id));
}

IChannelRepository::Result<void> SqliteChannelRepository::delete_user(std::string id) {
  std::string not_found = user_not_found(id);
  return repo_support::execute_on_row(db_, "DELETE FROM assistant_users WHERE id = ?",
                                      std::move(not_found), std::move(id));
}

// --- sessions ---------------------------------------------------------------------

IChannelRepository::Result<std::vector<AssistantSessionRow>>
SqliteChannelRepository::get_all_sessions() {
  return repo_support::fetch_all<AssistantSessionRow>(
      db_, "SELECT * FROM assistant_sessions ORDER BY last_activity DESC");
}

IChannelRepository::Result<std::optional<AssistantSessionRow>> SqliteChannelRepository::get_session(
    std::string id) {
  return repo_support::fetch_optional<AssistantSessionRow>(
      db_, "SELECT * FROM assistant_sessions WHERE id = ?", std::move(id));
}

IChannelRepository::Result<AssistantSessionRow> SqliteChannelRepository::get_or_create_session(
    std::string user_id, std::string chat_id, AssistantSessionRow fresh) {
  // The pair (user_id, chat_id) has no unique key, so the lookup and the
  // insert share one write transaction: a concurrent first call waits for
  // this one and then finds its row instead of inserting a second.
  auto job = [user_id = std::move(user_id), chat_id = std::move(chat_id), fresh = std::move(fresh)](
                 Connection& c) -> std::expected<AssistantSessionRow, DbError> {
    auto found = c.fetch_optional<AssistantSessionRow>(
        "SELECT * FROM assistant_sessions WHERE user_id = ? AND chat_id = ?", user_id, chat_id);
    if (!found) return query_failed(std::move(found.error()));
    if (*found) {
      AssistantSessionRow session = std::move(**found);
      const std::int64_t now = common::now_ms();
      auto touched = c.execute("UPDATE assistant_sessions SET last_activity = ? WHERE id = ?", now,
                               session.id);
      if (!touched) return query_failed(std::move(touched.error()));
      session.last_activity = now;
      return session;
    }
    if (auto inserted = insert_session_row(c, fresh); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return fresh;
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IChannelRepository::Result<void> SqliteChannelRepository::update_session_activity(
    std::string id, std::int64_t time) {
  std::string not_found = session_not_found(id);
  return repo_support::execute_on_row(
      db_, "UPDATE assistant_sessions SET last_activity = ? WHERE id = ?", std::move(not_found),
      time, std::move(id));
}

IChannelRepository::Result<void> SqliteChannelRepository::update_session_conversation(
    std::string id, std::string conversation_id) {
  std::string not_found = session_not_found(id);
  return repo_support::execute_on_row(
      db_, "UPDATE assistant_sessions SET conversation_id = ?, last_activity = ? WHERE id = ?",
      std::move(not_found), std::move(conversation_id), common::now_ms(), std::move(id));
}

IChannelRepository::Result<void> SqliteChannelRepository::update_session_agent_type(
    std::string id, std::string agent_type) {
  std::string not_found = session_not_found(id);
  return repo_support::execute_on_row(
      db_, "UPDATE assistant_sessions SET agent_type = ?, last_activity = ? WHERE id = ?",
      std::move(not_found), std::move(agent_type), common::now_ms(), std::move(id));
}

IChannelRepository::Result<void> SqliteChannelRepository::delete_sessions_by_user(
    std::string user_id) {
  // Built outside the co_await (GCC 12 and owning temporaries there).
  auto remove = repo_support::execute(db_, "DELETE FROM assistant_sessions WHERE user_id = ?",
                                      std::move(user_id));
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::expected<void, DbError>();
}

IChannelRepository::Result<void> SqliteChannelRepository::delete_session_by_user_chat(
    std::string user_id, std::string chat_id) {
  auto remove =
      repo_support::execute(db_, "DELETE FROM assistant_sessions WHERE user_id = ? AND chat_id = ?",
                            std::move(user_id), std::move(chat_id));
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::expected<void, DbError>();
}

// --- messages waiting for a chat's next turn --------------------------------------

IChannelRepository::Result<std::optional<std::int64_t>>
SqliteChannelRepository::add_waiting_message(WaitingMessageRow message, std::int64_t after_id,
                                             std::size_t limit, std::int64_t handles_incoming) {
  auto job = [m = std::move(message), after_id, limit, handles_incoming](
                 Connection& c) -> std::expected<std::optional<std::int64_t>, DbError> {
    if (handles_incoming != 0) {
      auto handled = mark_incoming_row_handled(c, handles_incoming, m.created_at);
      if (!handled) return std::unexpected(std::move(handled.error()));
    }
    auto waiting = c.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM assistant_waiting_messages WHERE user_id = ? AND chat_id = ? AND "
        "id > ?",
        m.user_id, m.chat_id, after_id);
    if (!waiting) return query_failed(std::move(waiting.error()));
    if (static_cast<std::size_t>(*waiting) >= limit) return std::optional<std::int64_t>();
    auto inserted = c.execute(
        "INSERT INTO assistant_waiting_messages (platform, user_id, chat_id, text, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        m.platform, m.user_id, m.chat_id, m.text, m.created_at);
    if (!inserted) return query_failed(std::move(inserted.error()));
    return std::optional<std::int64_t>(c.last_insert_rowid());
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IChannelRepository::Result<std::vector<WaitingMessageRow>>
SqliteChannelRepository::get_waiting_messages(std::string user_id, std::string chat_id) {
  return repo_support::fetch_all<WaitingMessageRow>(
      db_, "SELECT * FROM assistant_waiting_messages WHERE user_id = ? AND chat_id = ? ORDER BY id",
      std::move(user_id), std::move(chat_id));
}

IChannelRepository::Result<std::vector<WaitingMessageRow>>
SqliteChannelRepository::get_all_waiting_messages() {
  return repo_support::fetch_all<WaitingMessageRow>(
      db_, "SELECT * FROM assistant_waiting_messages ORDER BY id");
}

IChannelRepository::Result<void> SqliteChannelRepository::delete_waiting_messages(
    std::string user_id, std::string chat_id, std::int64_t through_id) {
  auto remove = repo_support::execute(
      db_, "DELETE FROM assistant_waiting_messages WHERE user_id = ? AND chat_id = ? AND id <= ?",
      std::move(user_id), std::move(chat_id), through_id);
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::expected<void, DbError>();
}

// --- messages the plugins took --------------------------------------------------

IChannelRepository::Result<std::optional<std::int64_t>>
SqliteChannelRepository::add_incoming_message(IncomingMessageRow message,
                                              std::int64_t forget_before) {
  auto job = [m = std::move(message),
              forget_before](Connection& c) -> std::expected<std::optional<std::int64_t>, DbError> {
    auto forgotten = c.execute(
        "DELETE FROM assistant_incoming_messages WHERE handled_at IS NOT NULL AND handled_at < ?",
        forget_before);
    if (!forgotten) return query_failed(std::move(forgotten.error()));
    auto inserted = c.execute(
        "INSERT OR IGNORE INTO assistant_incoming_messages "
        "(platform, chat_id, delivery_key, body, received_at) VALUES (?, ?, ?, ?, ?)",
        m.platform, m.chat_id, m.delivery_key, m.body, m.received_at);
    if (!inserted) return query_failed(std::move(inserted.error()));
    if (*inserted == 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(c.last_insert_rowid());
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IChannelRepository::Result<void> SqliteChannelRepository::mark_incoming_handled(
    std::int64_t id, std::int64_t handled_at) {
  auto job = [id, handled_at](Connection& c) {
    return mark_incoming_row_handled(c, id, handled_at);
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IChannelRepository::Result<std::vector<IncomingMessageRow>>
SqliteChannelRepository::get_unhandled_incoming_messages() {
  return repo_support::fetch_all<IncomingMessageRow>(
      db_, "SELECT * FROM assistant_incoming_messages WHERE handled_at IS NULL ORDER BY id");
}

// --- chat replies whose end is not delivered yet ---------------------------------

IChannelRepository::Result<void> SqliteChannelRepository::add_open_reply(
    models::OpenReplyRow reply) {
  auto insert = repo_support::execute(
      db_,
      "INSERT OR IGNORE INTO channel_open_replies (plugin_id, chat_id, message_id, opened_at) "
      "VALUES (?, ?, ?, ?)",
      std::move(reply.plugin_id), std::move(reply.chat_id), std::move(reply.message_id),
      reply.opened_at);
  auto inserted = co_await std::move(insert);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return std::expected<void, DbError>();
}

IChannelRepository::Result<void> SqliteChannelRepository::delete_open_reply(
    std::string plugin_id, std::string chat_id, std::string message_id) {
  auto remove = repo_support::execute(
      db_,
      "DELETE FROM channel_open_replies WHERE plugin_id = ? AND chat_id = ? AND message_id = ?",
      std::move(plugin_id), std::move(chat_id), std::move(message_id));
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::expected<void, DbError>();
}

IChannelRepository::Result<std::vector<models::OpenReplyRow>>
SqliteChannelRepository::get_open_replies() {
  return repo_support::fetch_all<models::OpenReplyRow>(
      db_, "SELECT * FROM channel_open_replies ORDER BY opened_at, rowid");
}

// --- pairing codes ----------------------------------------------------------------

IChannelRepository::Result<void> SqliteChannelRepository::create_pairing(PairingCodeRow pairing) {
  auto job = [p = std::move(pairing)](Connection& c) { return insert_pairing_row(c, p); };
  co_return co_await db_.run(std::move(job));
}

IChannelRepository::Result<std::vector<PairingCodeRow>>
SqliteChannelRepository::get_pending_pairings() {
  return repo_support::fetch_all<PairingCodeRow>(
      db_,
      "SELECT * FROM assistant_pairing_codes WHERE status = 'pending' ORDER BY requested_at DESC");
}

IChannelRepository::Result<std::optional<PairingCodeRow>>
SqliteChannelRepository::get_pairing_by_code(std::string code) {
  return repo_support::fetch_optional<PairingCodeRow>(
      db_, "SELECT * FROM assistant_pairing_codes WHERE code = ?", std::move(code));
}

IChannelRepository::Result<void> SqliteChannelRepository::update_pairing_status(
    std::string code, std::string status) {
  std::string not_found = pairing_not_found(code);
  return repo_support::execute_on_row(
      db_, "UPDATE assistant_pairing_codes SET status = ? WHERE code = ?", std::move(not_found),
      std::move(status), std::move(code));
}

IChannelRepository::Result<std::uint64_t> SqliteChannelRepository::cleanup_expired_pairings(
    std::int64_t now) {
  auto sweep = repo_support::execute(db_,
                                     "UPDATE assistant_pairing_codes SET status = 'expired' "
                                     "WHERE status = 'pending' AND expires_at <= ?",
                                     now);
  auto changed = co_await std::move(sweep);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return static_cast<std::uint64_t>(*changed);
}

// --- changes of several rows ---------------------------------------------------------

IChannelRepository::Result<std::vector<std::string>>
SqliteChannelRepository::replace_pending_pairing(PairingCodeRow pairing) {
  auto job =
      [p = std::move(pairing)](Connection& c) -> std::expected<std::vector<std::string>, DbError> {
    auto pending = c.fetch_all<PairingCodeRow>(
        "SELECT * FROM assistant_pairing_codes WHERE status = 'pending' AND "
        "platform_user_id = ? AND platform_type = ? ORDER BY requested_at DESC",
        p.platform_user_id, p.platform_type);
    if (!pending) return query_failed(std::move(pending.error()));
    std::vector<std::string> expired;
    for (const auto& row : *pending) {
      auto r = c.execute("UPDATE assistant_pairing_codes SET status = 'expired' WHERE code = ?",
                         row.code);
      if (!r) return query_failed(std::move(r.error()));
      expired.push_back(row.code);
    }
    if (auto inserted = insert_pairing_row(c, p); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return expired;
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IChannelRepository::Result<void> SqliteChannelRepository::approve_pairing(std::string code,
                                                                          AssistantUserRow user) {
  auto job = [code = std::move(code),
              u = std::move(user)](Connection& c) -> std::expected<void, DbError> {
    if (auto inserted = insert_user_row(c, u); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    auto changed = c.execute(
        "UPDATE assistant_pairing_codes SET status = 'approved' WHERE code = ? AND "
        "status = 'pending'",
        code);
    if (!changed) return query_failed(std::move(changed.error()));
    if (*changed == 0) {
      return std::unexpected(DbError::NotFound(fmt::format("Pairing code '{}' not pending", code)));
    }
    return {};
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IChannelRepository::Result<AssistantSessionRow> SqliteChannelRepository::reset_session(
    std::string user_id, std::string chat_id, AssistantSessionRow fresh) {
  auto job = [user_id = std::move(user_id), chat_id = std::move(chat_id), fresh = std::move(fresh)](
                 Connection& c) -> std::expected<AssistantSessionRow, DbError> {
    auto removed = c.execute("DELETE FROM assistant_sessions WHERE user_id = ? AND chat_id = ?",
                             user_id, chat_id);
    if (!removed) return query_failed(std::move(removed.error()));
    if (auto inserted = insert_session_row(c, fresh); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return fresh;
  };
  co_return co_await db_.write_transaction(std::move(job));
}

}  // namespace quroui::db
