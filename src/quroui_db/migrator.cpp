#include "quroui_db/migrator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "quroui_db/startup_internal.h"

namespace quroui::db {

namespace {

constexpr std::int64_t kMcpSoftDeleteVersion = 7;

constexpr std::string_view kCreateBookkeeping = R"(CREATE TABLE IF NOT EXISTS _sqlx_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";

struct AppliedMigration {
  std::int64_t version = 0;
  std::vector<std::uint8_t> checksum;
};
constexpr auto sql_row(base::Tag<AppliedMigration>) {
  using R = AppliedMigration;
  return row<R>(column("version", &R::version), column("checksum", &R::checksum));
}

// S, L and D of mcp_servers: which of `status`, `last_test_status` and
// `deleted_at` it has.
struct McpShape {
  bool status = false;
  bool last_test_status = false;
  bool deleted_at = false;
};

std::expected<bool, SqlError> has_column(Connection& conn, std::string_view table,
                                         std::string_view column) {
  return conn.fetch_one<bool>("SELECT COUNT(*) > 0 FROM pragma_table_info(?) WHERE name = ?", table,
                              column);
}

std::expected<McpShape, SqlError> mcp_shape(Connection& conn) {
  McpShape shape;
  auto s = has_column(conn, "mcp_servers", "status");
  if (!s) return std::unexpected(s.error());
  auto l = has_column(conn, "mcp_servers", "last_test_status");
  if (!l) return std::unexpected(l.error());
  auto d = has_column(conn, "mcp_servers", "deleted_at");
  if (!d) return std::unexpected(d.error());
  shape.status = *s;
  shape.last_test_status = *l;
  shape.deleted_at = *d;
  return shape;
}

std::expected<bool, SqlError> table_exists(Connection& conn, std::string_view table) {
  return conn.fetch_one<bool>(
      "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?", table);
}

struct RepairColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};
constexpr std::array<RepairColumn, 5> kRepairColumns = {{
    {"cron_jobs", "skill_content", "TEXT"},
    {"cron_jobs", "description", "TEXT"},
    {"conversations", "pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"conversations", "pinned_at", "INTEGER"},
    {"teams", "agents_version", "TEXT NOT NULL DEFAULT '1.0.0'"},
}};

}  // namespace

std::expected<void, SqlError> record_reconciled_mcp_migration(const Pool& pool) {
  const Migration* m = find_migration(kMcpSoftDeleteVersion);
  if (m == nullptr) return {};
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  if (auto made = (*conn)->execute_batch(kCreateBookkeeping); !made) {
    return std::unexpected(made.error());
  }
  auto recorded = (*conn)->fetch_one<bool>(
      "SELECT COUNT(*) > 0 FROM _sqlx_migrations WHERE version = ? AND success = 1", m->version);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) return {};
  auto inserted = (*conn)->execute(
      "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?, ?, TRUE, ?, 0)",
      m->version, m->description, m->checksum);
  if (!inserted) return std::unexpected(inserted.error());
  detail::database_log()->info("Recorded reconciled MCP schema migration {}", m->version);
  return {};
}

std::expected<void, SqlError> reconcile_mcp_server_schema(const Pool& pool) {
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto exists = table_exists(**conn, "mcp_servers");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    auto shape = mcp_shape(**conn);
    if (!shape) return std::unexpected(shape.error());
    if (shape->status && !shape->last_test_status && !shape->deleted_at) return {};

    if (shape->status && !shape->last_test_status) {
      auto renamed = (*conn)->execute_batch(
          "ALTER TABLE mcp_servers RENAME COLUMN status TO last_test_status");
      if (!renamed) return std::unexpected(renamed.error());
      detail::database_log()->info("Renamed mcp_servers.status to last_test_status");
    } else if (!shape->status && !shape->last_test_status) {
      auto added = (*conn)->execute_batch(
          "ALTER TABLE mcp_servers ADD COLUMN last_test_status TEXT NOT NULL DEFAULT "
          "'disconnected'");
      if (!added) return std::unexpected(added.error());
      detail::database_log()->info("Added missing column mcp_servers.last_test_status");
    }
    if (!shape->deleted_at) {
      auto added = (*conn)->execute_batch("ALTER TABLE mcp_servers ADD COLUMN deleted_at INTEGER");
      if (!added) return std::unexpected(added.error());
      detail::database_log()->info("Added missing column mcp_servers.deleted_at");
    }
    auto indexed = (*conn)->execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_mcp_servers_deleted_at ON mcp_servers(deleted_at)");
    if (!indexed) return std::unexpected(indexed.error());
  }
  return record_reconciled_mcp_migration(pool);
}

std::expected<void, SqlError> ensure_schema_columns(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  for (const RepairColumn& c : kRepairColumns) {
    auto exists = table_exists(**conn, c.table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto present = has_column(**conn, c.table, c.column);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    // Names and definitions come only from the fixed table above.
    auto added = (*conn)->execute_batch(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.definition));
    if (!added) return std::unexpected(added.error());
    detail::database_log()->info("Added missing column {}.{}", c.table, c.column);
  }
  return {};
}

namespace {

// The run's reads before it applies anything: a dirty row and an applied
// version missing from `set` stop it; otherwise the applied migrations.
std::expected<std::vector<AppliedMigration>, MigrateError> read_bookkeeping(
    Connection& conn, std::span<const Migration> set) {
  auto dirty = conn.fetch_optional<std::int64_t>(
      "SELECT version FROM _sqlx_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return std::unexpected(MigrateError::execute(dirty.error()));
  if (*dirty) return std::unexpected(MigrateError::dirty(**dirty));

  auto applied = conn.fetch_all<AppliedMigration>(
      "SELECT version, checksum FROM _sqlx_migrations ORDER BY version");
  if (!applied) return std::unexpected(MigrateError::execute(applied.error()));
  for (const AppliedMigration& a : *applied) {
    bool known = std::any_of(set.begin(), set.end(),
                             [&](const Migration& m) { return m.version == a.version; });
    if (!known) return std::unexpected(MigrateError::version_missing(a.version));
  }
  return std::move(*applied);
}

const AppliedMigration* applied_row(const std::vector<AppliedMigration>& applied,
                                    const Migration& m) {
  auto found = std::find_if(applied.begin(), applied.end(),
                            [&](const AppliedMigration& a) { return a.version == m.version; });
  return found == applied.end() ? nullptr : &*found;
}

bool same_checksum(const AppliedMigration& applied, const Migration& m) {
  return std::equal(applied.checksum.begin(), applied.checksum.end(), m.checksum.begin(),
                    m.checksum.end());
}

}  // namespace

std::expected<std::size_t, MigrateError> count_pending_migrations(Connection& conn,
                                                                  std::span<const Migration> set) {
  auto applied = read_bookkeeping(conn, set);
  if (!applied) return std::unexpected(std::move(applied.error()));
  std::size_t pending = 0;
  for (const Migration& m : set) {
    const AppliedMigration* row = applied_row(*applied, m);
    if (row == nullptr) {
      ++pending;
    } else if (!same_checksum(*row, m)) {
      return std::unexpected(MigrateError::version_mismatch(m.version));
    }
  }
  return pending;
}

std::expected<void, MigrateError> run_migration_set(Connection& conn,
                                                    std::span<const Migration> set) {
  if (auto made = conn.execute_batch(kCreateBookkeeping); !made) {
    return std::unexpected(MigrateError::execute(made.error()));
  }
  auto applied = read_bookkeeping(conn, set);
  if (!applied) return std::unexpected(std::move(applied.error()));

  for (const Migration& m : set) {
    if (const AppliedMigration* row = applied_row(*applied, m)) {
      if (!same_checksum(*row, m))
        return std::unexpected(MigrateError::version_mismatch(m.version));
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    auto applied_now = conn.write_transaction([&](Connection& c) -> std::expected<void, SqlError> {
      if (auto ran = c.execute_batch(m.sql); !ran) return std::unexpected(ran.error());
      auto recorded = c.execute(
          "INSERT INTO _sqlx_migrations (version, description, success, checksum, "
          "execution_time) VALUES (?, ?, TRUE, ?, -1)",
          m.version, m.description, m.checksum);
      if (!recorded) return std::unexpected(recorded.error());
      return {};
    });
    if (!applied_now) {
      return std::unexpected(MigrateError::execute_migration(m.version, applied_now.error()));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    auto timed = conn.execute("UPDATE _sqlx_migrations SET execution_time = ? WHERE version = ?",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                              m.version);
    if (!timed) return std::unexpected(MigrateError::execute(timed.error()));
    detail::database_log()->info(
        "Applied migration {} ({}) in {} ms", m.version, m.description,
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return {};
}

bool is_migrations_table_unique_conflict(const MigrateError& error) {
  return error.message().find("UNIQUE constraint failed: _sqlx_migrations.version") !=
         std::string::npos;
}

std::expected<bool, SqlError> align_reconciled_mcp_migration_checksum(Connection& conn) {
  auto shape = mcp_shape(conn);
  if (!shape) return std::unexpected(shape.error());
  if (shape->status || !shape->last_test_status || !shape->deleted_at) return false;
  const Migration* m = find_migration(kMcpSoftDeleteVersion);
  if (m == nullptr) return false;
  auto changed = conn.execute("UPDATE _sqlx_migrations SET checksum = ? WHERE version = ?",
                              m->checksum, m->version);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

std::expected<void, DbError> run_migrations_with_retry(Connection& conn) {
  auto first = run_migration_set(conn);
  if (first) return {};
  if (is_migrations_table_unique_conflict(first.error())) {
    detail::database_log()->warn(
        "Concurrent migrator detected (UNIQUE conflict on _sqlx_migrations); retrying");
    auto second = run_migration_set(conn);
    if (!second) return std::unexpected(DbError::Migration(second.error()));
    return {};
  }
  if (first.error().kind() == MigrateError::Kind::VersionMismatch &&
      first.error().version() == kMcpSoftDeleteVersion) {
    auto aligned = align_reconciled_mcp_migration_checksum(conn);
    if (!aligned) return std::unexpected(DbError::Query(aligned.error()));
    if (!*aligned) return std::unexpected(DbError::Migration(first.error()));
    detail::database_log()->warn("Aligned checksum for reconciled MCP migration {}; retrying",
                                 kMcpSoftDeleteVersion);
    auto second = run_migration_set(conn);
    if (!second) return std::unexpected(DbError::Migration(second.error()));
    return {};
  }
  return std::unexpected(DbError::Migration(first.error()));
}

std::expected<void, DatabaseInitError> run_migrations_staged(const Pool& pool) {
  if (auto r = reconcile_mcp_server_schema(pool); !r) {
    return std::unexpected(DatabaseInitError{kStageSchemaRepair, DbError::Query(r.error())});
  }
  if (auto r = ensure_schema_columns(pool); !r) {
    return std::unexpected(DatabaseInitError{kStageSchemaRepair, DbError::Query(r.error())});
  }
  auto conn = pool.acquire();
  if (!conn)
    return std::unexpected(DatabaseInitError{kStageMigration, DbError::Query(conn.error())});
  // Migration 2 rebuilds tables (create, copy, rename, drop). With foreign
  // keys on, the drop would cascade into child tables and the renames would
  // rewrite the children's references. These are settings of this one
  // connection; the others keep foreign keys on.
  if (auto off =
          (*conn)->execute_batch("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON");
      !off) {
    return std::unexpected(DatabaseInitError{kStageMigration, DbError::Query(off.error())});
  }
  auto result = run_migrations_with_retry(**conn);
  if (auto on = (*conn)->execute_batch("PRAGMA foreign_keys = ON; PRAGMA legacy_alter_table = OFF");
      !on) {
    return std::unexpected(DatabaseInitError{kStageMigration, DbError::Query(on.error())});
  }
  if (!result)
    return std::unexpected(DatabaseInitError{kStageMigration, std::move(result.error())});
  return {};
}

}  // namespace quroui::db
