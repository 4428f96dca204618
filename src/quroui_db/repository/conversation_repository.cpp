// Conversations and their assistant snapshots. Messages, search and
// artifacts are in conversation_repository_messages.cpp.
#include "quroui_db/repository/conversation_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/conversation_sql.h"
#include "quroui_db/repository/query_support.h"
#include "quroui_db/repository/row_writes.h"

namespace quroui::db {

using models::ConversationRow;
using repository_detail::join;
using repository_detail::lift;
using repository_detail::read_snapshot;

PageWindow page_window(std::uint32_t page, std::uint32_t page_size, std::uint32_t default_size) {
  const std::uint64_t size = page_size == 0 ? default_size : page_size;
  const std::uint64_t before = page == 0 ? 0 : page - 1;
  // Both factors are below 2^32, so the product fits; SQLite's OFFSET is
  // signed, and no table holds that many rows anyway.
  const std::uint64_t offset = std::min<std::uint64_t>(
      size * before, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  return {static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) + 1,
          static_cast<std::int64_t>(offset)};
}

namespace {

// A job's conversations hold its id under either spelling of the key. Each
// spelling has its index, and the two lookups are joined here rather than
// written as an OR, which no one index serves: with the OR the planner walks
// every conversation of the user and reads each one's `extra`. CROSS JOIN
// keeps the job's rows the outer loop, ahead of the user's list index that
// would spare the sort but visit every conversation again. A conversation
// that has both keys is one row of the UNION.
constexpr std::string_view kJobConversations =
    "(SELECT rowid AS job_row FROM conversations WHERE json_extract(extra, '$.cronJobId') = ? "
    "UNION SELECT rowid FROM conversations WHERE json_extract(extra, '$.cron_job_id') = ?) j "
    "CROSS JOIN conversations c ON c.rowid = j.job_row";

// The rows a list reads from: the job's conversations when it is filtered
// by one (with the job's values, which come first), else all.
std::string_view list_source(const ConversationFilters& filters, std::vector<BindValue>& values) {
  if (!filters.cron_job_id) return "conversations c";
  values.emplace_back(*filters.cron_job_id);
  values.emplace_back(*filters.cron_job_id);
  return kJobConversations;
}

// The conditions of the other list filters that are present, with their
// values.
void append_filter_conditions(const ConversationFilters& filters,
                              std::vector<std::string_view>& conditions,
                              std::vector<BindValue>& values) {
  if (filters.source) {
    conditions.emplace_back("c.source = ?");
    values.emplace_back(*filters.source);
  }
  if (filters.pinned) {
    conditions.emplace_back("c.pinned = ?");
    values.emplace_back(*filters.pinned);
  }
}

// The rows of the page that follows the cursor row in the list order. The
// cursor row is looked up among the user's own conversations only, so
// another user's conversation id cannot serve as a probe of its time.
constexpr std::string_view kCursorCondition =
    "(c.updated_at < (SELECT updated_at FROM conversations WHERE id = ? AND user_id = ?) OR "
    "(c.updated_at = (SELECT updated_at FROM conversations WHERE id = ? AND user_id = ?) AND "
    "c.id < ?))";

}  // namespace

// --- the statements ---------------------------------------------------------------

namespace conversation_sql {

using SnapshotRow = models::ConversationAssistantSnapshotRow;

std::string not_found(std::string_view id) {
  return fmt::format("Conversation '{}' not found", id);
}

std::expected<void, DbError> create(Connection& c, const ConversationRow& row) {
  auto done = c.execute(
      "INSERT INTO conversations (id, user_id, name, type, extra, model, status, source, "
      "channel_chat_id, pinned, pinned_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row.id, row.user_id, row.name, row.type, row.extra, row.model, row.status, row.source,
      row.channel_chat_id, row.pinned, row.pinned_at, row.created_at, row.updated_at);
  if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
  return {};
}

std::expected<std::optional<ConversationRow>, DbError> get(Connection& c, const std::string& id) {
  return lift(c.fetch_optional<ConversationRow>("SELECT * FROM conversations WHERE id = ?", id));
}

std::optional<UpdateStatement> update_statement(const std::string& id,
                                                ConversationRowUpdate update) {
  std::vector<std::string_view> clauses;
  std::vector<BindValue> values;
  if (update.name) {
    clauses.emplace_back("name = ?");
    values.emplace_back(std::move(*update.name));
  }
  if (update.pinned) {
    clauses.emplace_back("pinned = ?");
    values.emplace_back(*update.pinned);
  }
  if (!update.pinned_at.is_absent()) {
    clauses.emplace_back("pinned_at = ?");
    values.emplace_back(update.pinned_at.as_optional());
  }
  if (!update.model.is_absent()) {
    clauses.emplace_back("model = ?");
    values.emplace_back(update.model.as_optional());
  }
  if (update.extra) {
    clauses.emplace_back("extra = ?");
    values.emplace_back(std::move(*update.extra));
  }
  if (update.status) {
    clauses.emplace_back("status = ?");
    values.emplace_back(std::move(*update.status));
  }
  if (update.updated_at) {
    clauses.emplace_back("updated_at = ?");
    values.emplace_back(*update.updated_at);
  }
  if (clauses.empty()) return std::nullopt;
  values.emplace_back(id);
  return UpdateStatement{
      .sql = fmt::format("UPDATE conversations SET {} WHERE id = ?", join(clauses, ", ")),
      .values = std::move(values)};
}

std::expected<void, DbError> run_update(Connection& c, const std::string& id,
                                        const UpdateStatement& statement) {
  auto stmt = c.prepare(statement.sql);
  if (!stmt) return std::unexpected(DbError::Query(std::move(stmt.error())));
  auto changed = stmt->bind_values(statement.values).run();
  if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
  if (*changed == 0) return std::unexpected(DbError::NotFound(not_found(id)));
  return {};
}

std::expected<void, DbError> remove(Connection& c, const std::string& id) {
  auto changed = c.execute("DELETE FROM conversations WHERE id = ?", id);
  if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
  if (*changed == 0) return std::unexpected(DbError::NotFound(not_found(id)));
  return {};
}

std::expected<std::optional<SnapshotRow>, DbError> get_snapshot(
    Connection& c, const std::string& conversation_id) {
  return lift(c.fetch_optional<SnapshotRow>(
      "SELECT * FROM conversation_assistant_snapshots WHERE conversation_id = ?", conversation_id));
}

std::expected<std::optional<SnapshotRow>, DbError> upsert_snapshot(
    Connection& c, const models::ConversationAssistantSnapshotFields& input, std::int64_t now) {
  auto done = repo_support::execute_row(
      c,
      "INSERT INTO conversation_assistant_snapshots (conversation_id, "
      "assistant_definition_id, assistant_key, assistant_source, assistant_name, "
      "assistant_avatar_type, assistant_avatar_value, agent_backend, rules_content, "
      "default_model_mode, resolved_model_id, default_permission_mode, "
      "resolved_permission_value, default_skills_mode, resolved_skill_ids, "
      "resolved_disabled_builtin_skill_ids, default_mcps_mode, resolved_mcp_ids, "
      "created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(conversation_id) DO UPDATE SET "
      "assistant_definition_id = excluded.assistant_definition_id, "
      "assistant_key = excluded.assistant_key, "
      "assistant_source = excluded.assistant_source, "
      "assistant_name = excluded.assistant_name, "
      "assistant_avatar_type = excluded.assistant_avatar_type, "
      "assistant_avatar_value = excluded.assistant_avatar_value, "
      "agent_backend = excluded.agent_backend, "
      "rules_content = excluded.rules_content, "
      "default_model_mode = excluded.default_model_mode, "
      "resolved_model_id = excluded.resolved_model_id, "
      "default_permission_mode = excluded.default_permission_mode, "
      "resolved_permission_value = excluded.resolved_permission_value, "
      "default_skills_mode = excluded.default_skills_mode, "
      "resolved_skill_ids = excluded.resolved_skill_ids, "
      "resolved_disabled_builtin_skill_ids = excluded.resolved_disabled_builtin_skill_ids, "
      "default_mcps_mode = excluded.default_mcps_mode, "
      "resolved_mcp_ids = excluded.resolved_mcp_ids, "
      "updated_at = excluded.updated_at",
      input, now, now);
  if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
  return get_snapshot(c, input.conversation_id);
}

}  // namespace conversation_sql

// --- conversations ----------------------------------------------------------------

auto SqliteConversationRepository::get(std::string id) -> Result<std::optional<ConversationRow>> {
  co_return co_await db_.run([&](Connection& c) { return conversation_sql::get(c, id); });
}

auto SqliteConversationRepository::create(ConversationRow row) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) { return conversation_sql::create(c, row); });
}

auto SqliteConversationRepository::update(std::string id, ConversationRowUpdate update)
    -> Result<void> {
  auto statement = conversation_sql::update_statement(id, std::move(update));
  if (!statement) co_return std::expected<void, DbError>();
  co_return co_await db_.run(
      [&](Connection& c) { return conversation_sql::run_update(c, id, *statement); });
}

auto SqliteConversationRepository::remove(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) { return conversation_sql::remove(c, id); });
}

auto SqliteConversationRepository::list_paginated(std::string user_id, ConversationFilters filters)
    -> Result<common::PaginatedResult<ConversationRow>> {
  const std::int64_t page_size = filters.limit == 0 ? 20 : filters.limit;

  std::vector<BindValue> count_values;
  const std::string_view source = list_source(filters, count_values);
  std::vector<std::string_view> count_conditions{"c.user_id = ?"};
  count_values.emplace_back(user_id);
  append_filter_conditions(filters, count_conditions, count_values);

  std::vector<BindValue> page_values;
  list_source(filters, page_values);
  std::vector<std::string_view> page_conditions{"c.user_id = ?"};
  page_values.emplace_back(user_id);
  if (filters.cursor) {
    page_conditions.push_back(kCursorCondition);
    page_values.insert(page_values.end(),
                       {*filters.cursor, user_id, *filters.cursor, user_id, *filters.cursor});
  }
  append_filter_conditions(filters, page_conditions, page_values);
  page_values.emplace_back(page_size + 1);

  const std::string count_sql =
      fmt::format("SELECT COUNT(*) FROM {} WHERE {}", source, join(count_conditions, " AND "));
  const std::string page_sql =
      fmt::format("SELECT c.* FROM {} WHERE {} ORDER BY c.updated_at DESC, c.id DESC LIMIT ?",
                  source, join(page_conditions, " AND "));

  co_return co_await db_.run(
      [&](Connection& c) -> std::expected<common::PaginatedResult<ConversationRow>, DbError> {
        return read_snapshot(
            c, [&]() -> std::expected<common::PaginatedResult<ConversationRow>, DbError> {
              auto count = c.prepare(count_sql);
              if (!count) return std::unexpected(DbError::Query(std::move(count.error())));
              auto total = count->bind_values(count_values).fetch_one<std::int64_t>();
              if (!total) return std::unexpected(DbError::Query(std::move(total.error())));
              auto page = c.prepare(page_sql);
              if (!page) return std::unexpected(DbError::Query(std::move(page.error())));
              auto rows = page->bind_values(page_values).fetch_all<ConversationRow>();
              if (!rows) return std::unexpected(DbError::Query(std::move(rows.error())));
              return repository_detail::make_page(std::move(*rows), page_size, *total);
            });
      });
}

auto SqliteConversationRepository::find_by_source_and_chat(std::string user_id, std::string source,
                                                           std::string channel_chat_id,
                                                           std::string type)
    -> Result<std::optional<ConversationRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<ConversationRow>(
        "SELECT * FROM conversations WHERE user_id = ? AND source = ? AND channel_chat_id = ? AND "
        "type = ? ORDER BY updated_at DESC LIMIT 1",
        user_id, source, channel_chat_id, type));
  });
}

auto SqliteConversationRepository::list_by_cron_job(std::string user_id, std::string cron_job_id)
    -> Result<std::vector<ConversationRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_all<ConversationRow>(
        // Rows of one time come in the order they were written, as the
        // list has always given them.
        fmt::format(
            "SELECT c.* FROM {} WHERE c.user_id = ? ORDER BY c.updated_at DESC, c.rowid ASC",
            kJobConversations),
        cron_job_id, cron_job_id, user_id));
  });
}

auto SqliteConversationRepository::list_associated(std::string user_id, std::string conversation_id)
    -> Result<std::vector<ConversationRow>> {
  co_return co_await db_.run(
      [&](Connection& c) -> std::expected<std::vector<ConversationRow>, DbError> {
        auto extra = c.fetch_optional<std::string>(
            "SELECT extra FROM conversations WHERE id = ? AND user_id = ?", conversation_id,
            user_id);
        if (!extra) return std::unexpected(DbError::Query(std::move(extra.error())));
        if (!*extra) {
          return std::unexpected(DbError::NotFound(conversation_sql::not_found(conversation_id)));
        }
        auto parsed = base::parse_json(**extra);
        if (!parsed || !parsed->value.is_object()) return std::vector<ConversationRow>{};
        auto workspace = parsed->value.find("workspace");
        if (workspace == parsed->value.end() || !workspace->is_string()) {
          return std::vector<ConversationRow>{};
        }
        const auto& path = workspace->get_ref<const std::string&>();
        if (path.empty()) return std::vector<ConversationRow>{};
        return lift(c.fetch_all<ConversationRow>(
            "SELECT * FROM conversations WHERE user_id = ? AND id != ? AND "
            "json_extract(extra, '$.workspace') = ? ORDER BY updated_at DESC",
            user_id, conversation_id, path));
      });
}

auto SqliteConversationRepository::has_workspace(std::string workspace) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto found = c.fetch_optional<std::int64_t>(
        "SELECT 1 FROM conversations WHERE json_extract(extra, '$.workspace') = ? LIMIT 1",
        workspace);
    if (!found) return std::unexpected(DbError::Query(std::move(found.error())));
    return found->has_value();
  });
}

// --- assistant snapshot ----------------------------------------------------------

auto SqliteConversationRepository::get_assistant_snapshot(std::string conversation_id)
    -> Result<std::optional<SnapshotRow>> {
  co_return co_await db_.run(
      [&](Connection& c) { return conversation_sql::get_snapshot(c, conversation_id); });
}

auto SqliteConversationRepository::upsert_assistant_snapshot(
    ConversationAssistantSnapshotInput input) -> Result<std::optional<SnapshotRow>> {
  const std::int64_t now = common::now_ms();
  // The write and its read-back are one transaction, so the row returned is
  // the one this call wrote.
  co_return co_await db_.write_transaction(
      [&](Connection& c) { return conversation_sql::upsert_snapshot(c, input, now); });
}

auto SqliteConversationRepository::delete_assistant_snapshot(std::string conversation_id)
    -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto changed = c.execute(
        "DELETE FROM conversation_assistant_snapshots WHERE conversation_id = ?", conversation_id);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    return *changed > 0;
  });
}

}  // namespace quroui::db
