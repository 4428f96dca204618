#include "quroui_db/error.h"

#include <fmt/format.h>

namespace quroui::db {

// --- SqlError ----------------------------------------------------------------

SqlError SqlError::database(int extended_code, std::string message) {
  return SqlError(Kind::Database, extended_code, std::move(message));
}
SqlError SqlError::pool_timed_out() { return SqlError(Kind::PoolTimedOut, 0, {}); }
SqlError SqlError::pool_closed() { return SqlError(Kind::PoolClosed, 0, {}); }
SqlError SqlError::column_not_found(std::string_view column) {
  return SqlError(Kind::ColumnNotFound, 0, std::string(column));
}
SqlError SqlError::column_decode(std::string_view column, std::string reason) {
  return SqlError(Kind::ColumnDecode, 0, std::string(column), std::move(reason));
}
SqlError SqlError::row_not_found() { return SqlError(Kind::RowNotFound, 0, {}); }
SqlError SqlError::io(std::string message) { return SqlError(Kind::Io, 0, std::move(message)); }

std::string SqlError::code_text() const { return std::to_string(code_); }

bool SqlError::is_unique_violation() const {
  // SQLITE_CONSTRAINT_UNIQUE and SQLITE_CONSTRAINT_PRIMARYKEY.
  return kind_ == Kind::Database && (code_ == 2067 || code_ == 1555);
}

std::string SqlError::message() const {
  switch (kind_) {
    case Kind::Database:
      return fmt::format("{} (code {})", detail_, code_);
    case Kind::PoolTimedOut:
      return "pool timed out while waiting for an open connection";
    case Kind::PoolClosed:
      return "attempted to acquire a connection on a closed pool";
    case Kind::ColumnNotFound:
      return fmt::format("no column found for name: {}", detail_);
    case Kind::ColumnDecode:
      return fmt::format("error occurred while decoding column \"{}\": {}", detail_, reason_);
    case Kind::RowNotFound:
      return "no rows returned by a query that expected to return at least one row";
    case Kind::Io:
      return detail_;
  }
  return detail_;
}

// --- MigrateError ------------------------------------------------------------

MigrateError MigrateError::execute(SqlError source) {
  return MigrateError(Kind::Execute, 0, std::move(source));
}
MigrateError MigrateError::execute_migration(std::int64_t version, SqlError source) {
  return MigrateError(Kind::ExecuteMigration, version, std::move(source));
}
MigrateError MigrateError::version_missing(std::int64_t version) {
  return MigrateError(Kind::VersionMissing, version, std::nullopt);
}
MigrateError MigrateError::version_mismatch(std::int64_t version) {
  return MigrateError(Kind::VersionMismatch, version, std::nullopt);
}
MigrateError MigrateError::dirty(std::int64_t version) {
  return MigrateError(Kind::Dirty, version, std::nullopt);
}

std::string MigrateError::message() const {
  switch (kind_) {
    case Kind::Execute:
      return fmt::format("while executing migrations: {}", source_->message());
    case Kind::ExecuteMigration:
      return fmt::format("while executing migration {}: {}", version_, source_->message());
    case Kind::VersionMissing:
      return fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version_);
    case Kind::VersionMismatch:
      return fmt::format("migration {} was previously applied but has been modified", version_);
    case Kind::Dirty:
      return fmt::format(
          "migration {} is partially applied; fix and remove row from `_sqlx_migrations` table",
          version_);
  }
  return {};
}

// --- DbError -----------------------------------------------------------------

std::string DbError::payload_text() const {
  if (const SqlError* e = query_error()) return e->message();
  if (const MigrateError* e = migration_error()) return e->message();
  return std::get<std::string>(payload_);
}

std::string DbError::message() const {
  switch (kind_) {
    case Kind::Query:
      return fmt::format("Database query failed: {}", payload_text());
    case Kind::Migration:
      return fmt::format("Migration failed: {}", payload_text());
    case Kind::NotFound:
      return fmt::format("Record not found: {}", payload_text());
    case Kind::Conflict:
      return fmt::format("Duplicate record: {}", payload_text());
    case Kind::Init:
      return fmt::format("Database initialization failed: {}", payload_text());
  }
  return {};
}

std::optional<std::string> DbError::cause() const {
  if (kind_ == Kind::Query || kind_ == Kind::Migration) return payload_text();
  return std::nullopt;
}

std::string DbError::debug_string() const {
  switch (kind_) {
    case Kind::Query:
      return fmt::format("Query({})", payload_text());
    case Kind::Migration:
      return fmt::format("Migration({})", payload_text());
    case Kind::NotFound:
      return fmt::format("NotFound({:?})", payload_text());
    case Kind::Conflict:
      return fmt::format("Conflict({:?})", payload_text());
    case Kind::Init:
      return fmt::format("Init({:?})", payload_text());
  }
  return {};
}

std::string DatabaseInitError::message() const {
  return fmt::format("{}: {}", stage, source.message());
}

common::ApiError db_error_to_api_error(const DbError& error) {
  using common::ApiError;
  switch (error.kind()) {
    case DbError::Kind::Query:
      return ApiError::Internal(fmt::format("Database error: {}", error.payload_text()));
    case DbError::Kind::Migration:
      return ApiError::Internal(fmt::format("Migration error: {}", error.payload_text()));
    case DbError::Kind::NotFound:
      return ApiError::NotFound(error.payload_text());
    case DbError::Kind::Conflict:
      return ApiError::Conflict(error.payload_text());
    case DbError::Kind::Init:
      return ApiError::Internal(fmt::format("Database init error: {}", error.payload_text()));
  }
  return ApiError::Internal(error.message());
}

}  // namespace quroui::db
