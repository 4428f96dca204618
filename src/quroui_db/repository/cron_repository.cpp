#include "quroui_db/repository/cron_repository.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::CronJobRow;
using repo_support::query_failed;

std::string job_not_found(std::string_view id) { return fmt::format("cron job '{}'", id); }

// A three-state field: absent adds nothing, null binds NULL.
template <class T>
void add_patch(repo_support::SetList& set, std::string_view clause, base::Patch<T>& field) {
  if (field.is_absent()) return;
  set.add(clause, field.has_value() ? std::optional<T>(std::move(field.value())) : std::nullopt);
}

template <class T>
void add_plain(repo_support::SetList& set, std::string_view clause, std::optional<T>& field) {
  if (field) set.add(clause, std::move(*field));
}

repo_support::SetList set_list_of(UpdateCronJobParams& p) {
  repo_support::SetList set;
  add_plain(set, "enabled = ?", p.enabled);
  add_plain(set, "name = ?", p.name);
  add_plain(set, "schedule_kind = ?", p.schedule_kind);
  add_plain(set, "schedule_value = ?", p.schedule_value);
  add_patch(set, "schedule_tz = ?", p.schedule_tz);
  add_patch(set, "schedule_description = ?", p.schedule_description);
  add_plain(set, "payload_message = ?", p.payload_message);
  add_plain(set, "execution_mode = ?", p.execution_mode);
  add_patch(set, "agent_config = ?", p.agent_config);
  add_plain(set, "conversation_id = ?", p.conversation_id);
  add_patch(set, "conversation_title = ?", p.conversation_title);
  add_plain(set, "agent_type = ?", p.agent_type);
  add_patch(set, "skill_content = ?", p.skill_content);
  add_patch(set, "description = ?", p.description);
  add_patch(set, "next_run_at = ?", p.next_run_at);
  add_patch(set, "last_run_at = ?", p.last_run_at);
  add_patch(set, "last_status = ?", p.last_status);
  add_patch(set, "last_error = ?", p.last_error);
  add_plain(set, "run_count = ?", p.run_count);
  add_plain(set, "retry_count = ?", p.retry_count);
  add_plain(set, "max_retries = ?", p.max_retries);
  return set;
}

std::expected<std::vector<CronJobRow>, DbError> fetch_jobs(Connection& c, std::string_view sql,
                                                           const auto&... args) {
  auto rows = c.fetch_all<CronJobRow>(sql, args...);
  if (!rows) return query_failed(std::move(rows.error()));
  return std::move(*rows);
}

}  // namespace

ICronRepository::Result<void> SqliteCronRepository::insert(CronJobRow job) {
  auto write = [j = std::move(job)](Connection& c) -> std::expected<void, DbError> {
    auto r = c.execute(
        "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, schedule_tz, "
        "schedule_description, payload_message, execution_mode, agent_config, conversation_id, "
        "conversation_title, agent_type, created_by, skill_content, description, created_at, "
        "updated_at, next_run_at, last_run_at, last_status, last_error, run_count, retry_count, "
        "max_retries) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        j.id, j.name, j.enabled, j.schedule_kind, j.schedule_value, j.schedule_tz,
        j.schedule_description, j.payload_message, j.execution_mode, j.agent_config,
        j.conversation_id, j.conversation_title, j.agent_type, j.created_by, j.skill_content,
        j.description, j.created_at, j.updated_at, j.next_run_at, j.last_run_at, j.last_status,
        j.last_error, j.run_count, j.retry_count, j.max_retries);
    if (!r) return query_failed(std::move(r.error()));
    return {};
  };
  co_return co_await db_.run(std::move(write));
}

ICronRepository::Result<void> SqliteCronRepository::update(std::string id,
                                                           UpdateCronJobParams params) {
  repo_support::SetList set = set_list_of(params);
  if (set.empty()) co_return std::expected<void, DbError>();
  set.add("updated_at = ?", common::now_ms());
  auto job = [id = std::move(id),
              set = std::move(set)](Connection& c) mutable -> std::expected<void, DbError> {
    std::string sql = fmt::format("UPDATE cron_jobs SET {} WHERE id = ?", set.joined());
    set.values().emplace_back(id);
    auto changed = repo_support::execute_values(c, sql, set.values());
    if (!changed) return query_failed(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(DbError::NotFound(job_not_found(id)));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

ICronRepository::Result<std::string> SqliteCronRepository::record_run(std::string id,
                                                                      CronRunRecord record) {
  auto job = [id = std::move(id), r = std::move(record),
              now = common::now_ms()](Connection& c) -> std::expected<std::string, DbError> {
    // The blank test trims the white space the service trims, so a stored
    // "  " counts as no conversation there and here alike.
    auto stored = c.fetch_optional<std::string>(
        "UPDATE cron_jobs SET run_count = run_count + 1, retry_count = 0, last_run_at = ?, "
        "last_status = ?, last_error = ?, conversation_id = CASE "
        "WHEN trim(conversation_id, char(32, 9, 10, 11, 12, 13)) = '' "
        "AND trim(?, char(32, 9, 10, 11, 12, 13)) <> '' THEN ? ELSE conversation_id END, "
        "updated_at = ? WHERE id = ? RETURNING conversation_id",
        r.run_at, r.status, r.error, r.conversation_id, r.conversation_id, now, id);
    if (!stored) return query_failed(std::move(stored.error()));
    if (!*stored) return std::unexpected(DbError::NotFound(job_not_found(id)));
    return std::move(**stored);
  };
  co_return co_await db_.run(std::move(job));
}

namespace {

// At most this many claims share a write, which keeps it short.
constexpr std::size_t kClaimsPerWrite = 128;

std::expected<bool, DbError> claim_one(Connection& c, const std::string& id, std::int64_t due,
                                       const std::optional<std::int64_t>& next) {
  auto changed = c.execute(
      "UPDATE cron_jobs SET next_run_at = ? WHERE id = ? AND enabled = 1 AND next_run_at = ?", next,
      id, due);
  if (!changed) return query_failed(std::move(changed.error()));
  return *changed == 1;
}

// The claims of one batch in one transaction: a failed write fails them all.
base::Task<std::vector<std::expected<bool, DbError>>> write_claims(
    Database db, std::vector<SqliteCronRepository::Claim> claims) {
  std::vector<bool> claimed(claims.size());
  auto job = [&](Connection& c) -> std::expected<void, DbError> {
    for (std::size_t i = 0; i < claims.size(); ++i) {
      auto one = claim_one(c, claims[i].id, claims[i].due, claims[i].next);
      if (!one) return std::unexpected(std::move(one.error()));
      claimed[i] = *one;
    }
    return {};
  };
  auto written = co_await db.write_transaction(std::move(job));
  std::vector<std::expected<bool, DbError>> outcomes;
  outcomes.reserve(claims.size());
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (written) {
      outcomes.emplace_back(claimed[i]);
    } else {
      outcomes.emplace_back(std::unexpected(written.error()));
    }
  }
  co_return outcomes;
}

}  // namespace

SqliteCronRepository::SqliteCronRepository(Database db)
    : db_(std::move(db)), claims_(shared_database_writes(db_, kClaimsPerWrite, &write_claims)) {}

SqliteCronRepository::~SqliteCronRepository() = default;

ICronRepository::Result<bool> SqliteCronRepository::claim_run(std::string id, std::int64_t due,
                                                              std::optional<std::int64_t> next) {
  // A claim whose caller is gone is left out of its batch: it would take a
  // due time nobody runs.
  co_return co_await ClaimLine::submit(claims_,
                                       Claim{.id = std::move(id), .due = due, .next = next});
}

ICronRepository::Result<void> SqliteCronRepository::remove(std::string id) {
  auto job = [id = std::move(id)](Connection& c) -> std::expected<void, DbError> {
    auto removed = c.execute("DELETE FROM cron_jobs WHERE id = ?", id);
    if (!removed) return query_failed(std::move(removed.error()));
    if (*removed == 0) return std::unexpected(DbError::NotFound(job_not_found(id)));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

ICronRepository::Result<std::optional<CronJobRow>> SqliteCronRepository::get_by_id(std::string id) {
  auto job =
      [id = std::move(id)](Connection& c) -> std::expected<std::optional<CronJobRow>, DbError> {
    auto row = c.fetch_optional<CronJobRow>("SELECT * FROM cron_jobs WHERE id = ?", id);
    if (!row) return query_failed(std::move(row.error()));
    return std::move(*row);
  };
  co_return co_await db_.run(std::move(job));
}

ICronRepository::Result<std::vector<CronJobRow>> SqliteCronRepository::list_all() {
  auto job = [](Connection& c) {
    return fetch_jobs(c, "SELECT * FROM cron_jobs ORDER BY created_at ASC");
  };
  co_return co_await db_.run(std::move(job));
}

ICronRepository::Result<std::vector<CronJobRow>> SqliteCronRepository::list_enabled() {
  auto job = [](Connection& c) {
    return fetch_jobs(c, "SELECT * FROM cron_jobs WHERE enabled = 1 ORDER BY created_at ASC");
  };
  co_return co_await db_.run(std::move(job));
}

ICronRepository::Result<std::vector<CronJobRow>> SqliteCronRepository::list_by_conversation(
    std::string conversation_id) {
  auto job = [id = std::move(conversation_id)](Connection& c) {
    return fetch_jobs(
        c, "SELECT * FROM cron_jobs WHERE conversation_id = ? ORDER BY created_at ASC", id);
  };
  co_return co_await db_.run(std::move(job));
}

ICronRepository::Result<std::uint64_t> SqliteCronRepository::delete_by_conversation(
    std::string conversation_id) {
  auto job =
      [id = std::move(conversation_id)](Connection& c) -> std::expected<std::uint64_t, DbError> {
    auto removed = c.execute("DELETE FROM cron_jobs WHERE conversation_id = ?", id);
    if (!removed) return query_failed(std::move(removed.error()));
    return static_cast<std::uint64_t>(*removed);
  };
  co_return co_await db_.run(std::move(job));
}

}  // namespace quroui::db
