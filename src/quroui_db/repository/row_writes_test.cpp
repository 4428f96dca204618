#include "quroui_db/repository/row_writes.h"

#include <gtest/gtest.h>

#include "quroui_db/test_support.h"

namespace quroui::db {
namespace {

using testing::TempDir;

// A field struct, its timestamped row, and a row with a column of its own:
// the three shapes the models take.
struct NoteFields {
  std::string key;
  std::optional<std::string> text;
  bool pinned = false;

  friend bool operator==(const NoteFields&, const NoteFields&) = default;
};
constexpr auto sql_row(base::Tag<NoteFields>) {
  using R = NoteFields;
  return row<R>(column("key", &R::key), column("text", &R::text), column("pinned", &R::pinned));
}

struct NoteRow : TimestampedRow<NoteFields> {
  std::optional<std::int64_t> deleted_at;

  friend bool operator==(const NoteRow&, const NoteRow&) = default;
};
constexpr auto sql_row(base::Tag<NoteRow>) {
  using R = NoteRow;
  return row_extending<R, TimestampedRow<NoteFields>>(column("deleted_at", &R::deleted_at));
}

Connection open_notes(const TempDir& dir) {
  ConnectOptions options;
  options.path = dir / "notes.db";
  auto conn = Connection::open(options);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  // The physical order differs from every declaration on purpose.
  EXPECT_TRUE(conn->execute_batch(
      "CREATE TABLE notes (deleted_at INTEGER, updated_at INTEGER NOT NULL, "
      "text TEXT, key TEXT PRIMARY KEY, created_at INTEGER NOT NULL, pinned INTEGER NOT NULL)"));
  return std::move(*conn);
}

TEST(RowWrites, ExtendedDeclarationsListTheBaseColumnsFirst) {
  std::vector<std::string_view> names;
  auto collect = [&](std::string_view name, const auto&) { names.push_back(name); };
  for_each_column(NoteRow{}, collect);
  EXPECT_EQ(names, (std::vector<std::string_view>{"key", "text", "pinned", "created_at",
                                                  "updated_at", "deleted_at"}));
  names.clear();
  // Naming the base visits only its columns, even on a derived record.
  for_each_column<NoteFields>(NoteRow{}, collect);
  EXPECT_EQ(names, (std::vector<std::string_view>{"key", "text", "pinned"}));
}

TEST(RowWrites, BindsTheDeclaredColumnsInOrderThenTheExtraValues) {
  TempDir dir;
  Connection c = open_notes(dir);
  const NoteRow written{{{.key = "k1", .text = std::nullopt, .pinned = true}, 10, 20}, 30};
  auto inserted = repo_support::execute_row(
      c,
      "INSERT INTO notes (key, text, pinned, created_at, updated_at, deleted_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      written);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted, 1);

  // Only the fields, then the extra placeholders after them.
  const NoteFields changed{.key = "k1", .text = "hello", .pinned = false};
  auto updated = repo_support::execute_row(
      c, "UPDATE notes SET key = ?, text = ?, pinned = ?, updated_at = ? WHERE key = ?", changed,
      std::int64_t{40}, std::string("k1"));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, 1);

  auto read = repo_support::read_back<NoteRow>(c, "SELECT * FROM notes WHERE key = ?", "no note k1",
                                               std::string("k1"));
  ASSERT_TRUE(read) << read.error().message();
  const NoteRow expected{{{.key = "k1", .text = "hello", .pinned = false}, 10, 40}, 30};
  EXPECT_EQ(*read, expected);
}

TEST(RowWrites, ReadBackOfAMissingRowIsInitWithTheGivenText) {
  TempDir dir;
  Connection c = open_notes(dir);
  auto read = repo_support::read_back<NoteRow>(c, "SELECT * FROM notes WHERE key = ?", "no note k9",
                                               std::string("k9"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), DbError::Kind::Init);
  EXPECT_NE(read.error().message().find("no note k9"), std::string::npos);

  // A failing read stays a Query error.
  auto broken = repo_support::read_back<NoteRow>(c, "SELECT * FROM missing_table WHERE key = ?",
                                                 "unused", std::string("k9"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), DbError::Kind::Query);
}

}  // namespace
}  // namespace quroui::db
