#include "quroui_db/error.h"

#include <gtest/gtest.h>

#include "quroui_db/migrator.h"
#include "quroui_db/recovery.h"

namespace quroui::db {
namespace {

TEST(DbError, DisplayDebugAndCause) {
  const SqlError unique = SqlError::database(2067, "UNIQUE constraint failed: users.username");
  struct Case {
    DbError error;
    std::string message;
    std::string debug;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {DbError::Query(unique),
       "Database query failed: UNIQUE constraint failed: users.username (code 2067)",
       "Query(UNIQUE constraint failed: users.username (code 2067))",
       "UNIQUE constraint failed: users.username (code 2067)"},
      {DbError::Migration(MigrateError::version_mismatch(3)),
       "Migration failed: migration 3 was previously applied but has been modified",
       "Migration(migration 3 was previously applied but has been modified)",
       "migration 3 was previously applied but has been modified"},
      {DbError::NotFound("User 'u1' not found"), "Record not found: User 'u1' not found",
       "NotFound(\"User 'u1' not found\")", std::nullopt},
      {DbError::Conflict("Username 'a' already exists"),
       "Duplicate record: Username 'a' already exists", "Conflict(\"Username 'a' already exists\")",
       std::nullopt},
      {DbError::Init("Failed to create database directory: Permission denied"),
       "Database initialization failed: Failed to create database directory: Permission denied",
       "Init(\"Failed to create database directory: Permission denied\")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
}

TEST(DbError, InitErrorShowsStageThenSource) {
  DatabaseInitError e{
      kStageSeed, DbError::Query(SqlError::database(8, "attempt to write a readonly database"))};
  EXPECT_EQ(e.message(),
            "database.seed: Database query failed: attempt to write a readonly database (code 8)");
}

TEST(DbError, ToApiError) {
  using common::ApiError;
  struct Case {
    DbError error;
    ApiError::Kind kind;
    std::uint16_t status;
    std::string message;
  };
  const Case cases[] = {
      {DbError::Query(SqlError::pool_timed_out()), ApiError::Kind::Internal, 500,
       "Database error: pool timed out while waiting for an open connection"},
      {DbError::Migration(MigrateError::dirty(2)), ApiError::Kind::Internal, 500,
       "Migration error: migration 2 is partially applied; fix and remove row from "
       "`_sqlx_migrations` table"},
      {DbError::NotFound("Conversation 'c1' not found"), ApiError::Kind::NotFound, 404,
       "Conversation 'c1' not found"},
      {DbError::Conflict("MCP server name 'x' already exists"), ApiError::Kind::Conflict, 409,
       "MCP server name 'x' already exists"},
      {DbError::Init("Upsert succeeded but row not found"), ApiError::Kind::Internal, 500,
       "Database init error: Upsert succeeded but row not found"},
  };
  for (const Case& c : cases) {
    ApiError api = db_error_to_api_error(c.error);
    EXPECT_EQ(api.kind(), c.kind) << c.message;
    EXPECT_EQ(api.status(), c.status) << c.message;
    EXPECT_EQ(api.message(), c.message);
  }
  // The detail of an internal failure stays in the log text.
  ApiError internal = db_error_to_api_error(DbError::Query(SqlError::pool_closed()));
  EXPECT_EQ(internal.public_message().find("closed pool"), std::string::npos);
}

TEST(SqlError, Texts) {
  EXPECT_EQ(SqlError::pool_closed().message(),
            "attempted to acquire a connection on a closed pool");
  EXPECT_EQ(SqlError::column_not_found("x").message(), "no column found for name: x");
  EXPECT_EQ(SqlError::column_decode("n", "expected INTEGER, found REAL").message(),
            "error occurred while decoding column \"n\": expected INTEGER, found REAL");
  EXPECT_EQ(SqlError::database(2067, "x").code_text(), "2067");
  EXPECT_TRUE(SqlError::database(2067, "x").is_unique_violation());
  EXPECT_TRUE(SqlError::database(1555, "x").is_unique_violation());
  EXPECT_FALSE(SqlError::database(787, "FOREIGN KEY constraint failed").is_unique_violation());
  EXPECT_FALSE(SqlError::pool_timed_out().is_unique_violation());
}

TEST(MigrateError, Texts) {
  const SqlError e = SqlError::database(1, "no such table: x");
  EXPECT_EQ(MigrateError::execute(e).message(),
            "while executing migrations: no such table: x (code 1)");
  EXPECT_EQ(MigrateError::execute_migration(4, e).message(),
            "while executing migration 4: no such table: x (code 1)");
  EXPECT_EQ(MigrateError::version_missing(14).message(),
            "migration 14 was previously applied but is missing in the resolved migrations");
  EXPECT_EQ(MigrateError::dirty(13).message(),
            "migration 13 is partially applied; fix and remove row from `_sqlx_migrations` table");
}

TEST(Recovery, WhichErrorsReadAsCorruption) {
  struct Case {
    DatabaseInitError error;
    bool recover;
  };
  const Case cases[] = {
      {{kStageOpen, DbError::Query(SqlError::database(26, "file is not a database"))}, true},
      {{kStageOpen, DbError::Query(SqlError::database(11, "database disk image is malformed"))},
       true},
      {{kStageSchemaRepair,
        DbError::Query(SqlError::database(11, "MALFORMED DATABASE SCHEMA (x)"))},
       true},
      {{kStageOpen, DbError::Init("disk says SQLITE_NOTADB")}, true},
      {{kStageOpen, DbError::Init("SQLITE_CORRUPT somewhere")}, true},
      {{kStageOpen, DbError::Query(SqlError::database(14, "unable to open database file"))}, false},
      // Only Query and Init errors are candidates.
      {{kStageMigration, DbError::Migration(MigrateError::execute_migration(
                             2, SqlError::database(11, "malformed database schema (t)")))},
       false},
      {{kStageSeed, DbError::Conflict("file is not a database")}, false},
      {{kStageSeed, DbError::NotFound("file is not a database")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_attempt_recovery(c.error), c.recover) << c.error.message();
  }
}

TEST(Migrator, RecognisesAConcurrentMigrator) {
  EXPECT_TRUE(is_migrations_table_unique_conflict(MigrateError::execute_migration(
      1, SqlError::database(1555, "UNIQUE constraint failed: _sqlx_migrations.version"))));
  EXPECT_FALSE(is_migrations_table_unique_conflict(MigrateError::execute_migration(
      1, SqlError::database(2067, "UNIQUE constraint failed: users.username"))));
  EXPECT_FALSE(is_migrations_table_unique_conflict(MigrateError::version_mismatch(1)));
}

}  // namespace
}  // namespace quroui::db
