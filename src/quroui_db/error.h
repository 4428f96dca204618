// The errors of the data layer.
//
//   SqlError          a failure of SQLite or of our connection layer (statement,
//                     connection, pool, reading a row into its record)
//   MigrateError      a failure of the migration run
//   DbError           the one error of every data-layer operation; wraps the two
//                     above or carries a text (not found, conflict, init)
//   DatabaseInitError a DbError plus the start-up stage that failed
//
// Each has message() with its display text. DbError converts into ApiError
// at the HTTP edge with db_error_to_api_error().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quroui_common/error.h"

namespace quroui::db {

// A failure of SQLite or of the connection layer around it.
class SqlError {
 public:
  enum class Kind {
    Database,        // SQLite answered an error: code() and SQLite's own text
    PoolTimedOut,    // no connection became free within the acquire timeout
    PoolClosed,      // the pool was closed
    ColumnNotFound,  // a row record names a column the result does not have
    ColumnDecode,    // a column's value does not fit its record field
    RowNotFound,     // a query that must return a row returned none
    Io,              // an operating-system call around the file failed
  };

  // `extended_code` is SQLite's extended result code (2067 for a UNIQUE
  // violation, 26 for "file is not a database").
  static SqlError database(int extended_code, std::string message);
  static SqlError pool_timed_out();
  static SqlError pool_closed();
  static SqlError column_not_found(std::string_view column);
  static SqlError column_decode(std::string_view column, std::string reason);
  static SqlError row_not_found();
  static SqlError io(std::string message);

  Kind kind() const { return kind_; }
  // SQLite's extended result code for Database; 0 otherwise.
  int code() const { return code_; }
  // The primary result code (the low byte of code()).
  int primary_code() const { return code_ & 0xff; }
  // code() as decimal text ("2067"), the form the repositories compare.
  std::string code_text() const;
  // For Database SQLite's own text; for ColumnNotFound and ColumnDecode the
  // column's name; for Io the operating system's text; empty otherwise.
  const std::string& detail() const { return detail_; }

  // True for a UNIQUE (2067) or PRIMARY KEY (1555) constraint failure.
  bool is_unique_violation() const;

  // The display text:
  //   Database        "<SQLite's text> (code <extended code>)"
  //   PoolTimedOut    "pool timed out while waiting for an open connection"
  //   PoolClosed      "attempted to acquire a connection on a closed pool"
  //   ColumnNotFound  "no column found for name: <column>"
  //   ColumnDecode    "error occurred while decoding column \"<column>\": <reason>"
  //   RowNotFound     "no rows returned by a query that expected to return at least one row"
  //   Io              the operating system's text
  std::string message() const;

  friend bool operator==(const SqlError&, const SqlError&) = default;

 private:
  SqlError(Kind kind, int code, std::string detail, std::string reason = {})
      : kind_(kind), code_(code), detail_(std::move(detail)), reason_(std::move(reason)) {}

  Kind kind_;
  int code_;
  std::string detail_;
  std::string reason_;
};

// A failure of the migration run. message() gives the texts that appear
// inside "Migration failed: {}".
class MigrateError {
 public:
  enum class Kind {
    Execute,           // "while executing migrations: {sql error}"
    ExecuteMigration,  // "while executing migration {version}: {sql error}"
    VersionMissing,    // "migration {version} was previously applied but is missing in the resolved
                       // migrations"
    VersionMismatch,   // "migration {version} was previously applied but has been modified"
    Dirty,  // "migration {version} is partially applied; fix and remove row from `_sqlx_migrations`
            // table"
  };

  static MigrateError execute(SqlError source);
  static MigrateError execute_migration(std::int64_t version, SqlError source);
  static MigrateError version_missing(std::int64_t version);
  static MigrateError version_mismatch(std::int64_t version);
  static MigrateError dirty(std::int64_t version);

  Kind kind() const { return kind_; }
  // The version concerned; 0 for Execute.
  std::int64_t version() const { return version_; }
  // The SQL error of Execute and ExecuteMigration.
  const std::optional<SqlError>& source() const { return source_; }

  std::string message() const;

 private:
  MigrateError(Kind kind, std::int64_t version, std::optional<SqlError> source)
      : kind_(kind), version_(version), source_(std::move(source)) {}

  Kind kind_;
  std::int64_t version_;
  std::optional<SqlError> source_;
};

// The error of every operation of the data layer.
class DbError {
 public:
  enum class Kind {
    Query,      // "Database query failed: {}"   a SqlError
    Migration,  // "Migration failed: {}"        a MigrateError
    NotFound,   // "Record not found: {}"        text naming the record
    Conflict,   // "Duplicate record: {}"        text naming the record
    Init,       // "Database initialization failed: {}"  text
  };

  static DbError Query(SqlError error) { return DbError(Kind::Query, std::move(error)); }
  static DbError Migration(MigrateError error) {
    return DbError(Kind::Migration, std::move(error));
  }
  static DbError NotFound(std::string text) { return DbError(Kind::NotFound, std::move(text)); }
  static DbError Conflict(std::string text) { return DbError(Kind::Conflict, std::move(text)); }
  static DbError Init(std::string text) { return DbError(Kind::Init, std::move(text)); }

  Kind kind() const { return kind_; }
  // The wrapped error of Query, else null.
  const SqlError* query_error() const { return std::get_if<SqlError>(&payload_); }
  // The wrapped error of Migration, else null.
  const MigrateError* migration_error() const { return std::get_if<MigrateError>(&payload_); }
  // The text of NotFound, Conflict and Init; for the other two the display
  // text of the wrapped error.
  std::string payload_text() const;

  // The display text: the variant's text with payload_text() in place of {}.
  std::string message() const;
  // The text of the wrapped error (the cause in an error chain); none for
  // the three text variants.
  std::optional<std::string> cause() const;
  // The variant name with its payload: Query(...), NotFound("...").
  std::string debug_string() const;

 private:
  DbError(Kind kind, std::variant<SqlError, MigrateError, std::string> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<SqlError, MigrateError, std::string> payload_;
};

// Names of the start-up stages.
inline constexpr std::string_view kStageOpen = "database.open";
inline constexpr std::string_view kStageSchemaRepair = "database.schema_repair";
inline constexpr std::string_view kStageMigration = "database.migration";
inline constexpr std::string_view kStageSeed = "database.seed";
inline constexpr std::string_view kStageRecovery = "database.recovery";

// A failed start-up: the stage that failed (one of the names above) and why.
struct DatabaseInitError {
  std::string_view stage;
  DbError source;

  // "{stage}: {source}".
  std::string message() const;
};

// The answer for a storage failure, the same for every feature:
//   Query      500 internal, "Database error: {sql error}"
//   Migration  500 internal, "Migration error: {migration error}"
//   NotFound   404, the text unchanged
//   Conflict   409, the text unchanged
//   Init       500 internal, "Database init error: {text}"
// The internal variants show the client only the fixed public text; the
// detail goes to the log.
common::ApiError db_error_to_api_error(const DbError& error);

}  // namespace quroui::db
