// The migration run and the schema repairs that precede it.
//
// run_migrations_staged() is what start-up calls (with the migrate lock
// held): first the two repairs that bring a database whose schema already
// carries later changes (a copy of the legacy desktop database, or one whose
// bookkeeping was written for another text of migration 7) to a state the
// migrations can run on, then the embedded set on one connection with
// foreign keys off and legacy ALTER TABLE behaviour on.
//
// Bookkeeping lives in `_sqlx_migrations` (version, description,
// installed_on, success, checksum, execution_time): one row per applied
// migration, written in the same transaction as the migration's script, so a
// failed migration leaves neither a row nor a partial change and the next
// start runs it again.
//
// Everything here blocks the calling thread; it runs during start-up only.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"
#include "quroui_db/migrations.h"
#include "quroui_db/pool.h"

namespace quroui::db {

// Repairs, then the migration run with its retries. A repair failure has
// stage "database.schema_repair"; anything after it "database.migration".
std::expected<void, DatabaseInitError> run_migrations_staged(const Pool& pool);

// When `mcp_servers` is half-way to the shape of migration 7 (`status`
// renamed to `last_test_status`, `deleted_at` added, in any combination),
// completes that shape and records migration 7 as applied. A table exactly
// as migration 1 left it is not touched (migration 7 then runs normally).
std::expected<void, SqlError> reconcile_mcp_server_schema(const Pool& pool);

// Records migration 7 as applied (execution time 0) unless it already is.
std::expected<void, SqlError> record_reconciled_mcp_migration(const Pool& pool);

// Adds the columns a legacy table may lack but later migrations read:
// cron_jobs.skill_content, cron_jobs.description, conversations.pinned,
// conversations.pinned_at, teams.agents_version. Tables that do not exist
// yet are skipped (migration 1 creates them complete).
std::expected<void, SqlError> ensure_schema_columns(const Pool& pool);

// One run of a migration set on `conn`: refuses a dirty row, an applied
// version missing from the set and an applied migration whose checksum
// differs; applies every pending migration in ascending version, each in its
// own transaction together with its bookkeeping row.
std::expected<void, MigrateError> run_migration_set(Connection& conn,
                                                    std::span<const Migration> set = migrations());

// What run_migration_set() would find on `conn`, read without writing: a
// refusal it would stop with (a dirty row, an applied version missing from
// the set, an applied migration whose checksum differs), else how many
// migrations of the set it would apply. The bookkeeping table must exist.
std::expected<std::size_t, MigrateError> count_pending_migrations(
    Connection& conn, std::span<const Migration> set = migrations());

// run_migration_set() with the two recoveries: another process recording
// the same migration first (a UNIQUE conflict on _sqlx_migrations.version)
// and a foreign checksum on migration 7 whose schema change is already in
// place. At most two runs.
std::expected<void, DbError> run_migrations_with_retry(Connection& conn);

// Rewrites the recorded checksum of migration 7 to the embedded one when
// `mcp_servers` already has the shape migration 7 gives it; true when a row
// changed.
std::expected<bool, SqlError> align_reconciled_mcp_migration_checksum(Connection& conn);

// True when the error text names a UNIQUE conflict on
// _sqlx_migrations.version: another process applied that migration first.
bool is_migrations_table_unique_conflict(const MigrateError& error);

}  // namespace quroui::db
