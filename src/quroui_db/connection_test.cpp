#include "quroui_db/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "quroui_db/test_support.h"
#include "support/child_process.h"

namespace quroui::db {
namespace {

using testing::TempDir;

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::optional<std::int64_t> limit;
  bool flag = false;
  std::int32_t small = 0;
};
constexpr auto sql_row(base::Tag<Sample>) {
  using R = Sample;
  return row<R>(column("name", &R::name), column("note", &R::note), column("count", &R::count),
                column("limit", &R::limit), column("flag", &R::flag), column("small", &R::small));
}

Connection open_in(const TempDir& dir, std::string_view name = "t.db") {
  ConnectOptions options;
  options.path = dir / name;
  options.busy_timeout = std::chrono::milliseconds(200);
  auto conn = Connection::open(options);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return std::move(*conn);
}

TEST(Connection, BindsEveryKindAndReadsItBack) {
  TempDir dir;
  Connection c = open_in(dir);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE v (t, n, b, r, x)"));
  const std::vector<std::uint8_t> bytes = {0, 1, 255};
  ASSERT_TRUE(c.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", "text", std::int64_t{-5}, true, 2.5,
                        bytes));
  ASSERT_TRUE(c.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", std::optional<std::string>(),
                        std::optional<std::int64_t>(), false, nullptr,
                        std::vector<std::uint8_t>{}));
  auto types = c.fetch_all<std::string>(
      "SELECT typeof(t) || ',' || typeof(n) || ',' || typeof(b) || ',' || typeof(r) || ',' || "
      "typeof(x) FROM v ORDER BY rowid");
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (std::vector<std::string>{"text,integer,integer,real,blob",
                                              "null,null,integer,null,blob"}));
  EXPECT_EQ(c.fetch_one<std::vector<std::uint8_t>>("SELECT x FROM v ORDER BY rowid LIMIT 1"),
            bytes);
  EXPECT_EQ(c.fetch_one<double>("SELECT r FROM v ORDER BY rowid LIMIT 1"), 2.5);

  // Values of a statement assembled at run time.
  const std::vector<BindValue> values = {std::string("a"), std::optional<std::string>(), true,
                                         std::int64_t{7}, std::optional<std::int64_t>(9)};
  auto stmt =
      c.prepare("SELECT ? || '|' || coalesce(?, 'NULL') || '|' || ? || '|' || ? || '|' || ?");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->bind_values(values).fetch_one<std::string>(), "a|NULL|1|7|9");
}

TEST(Connection, ReadsRowsByColumnNameStrictly) {
  TempDir dir;
  Connection c = open_in(dir);
  // Physical order differs from the record's; one column added later.
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE s (small, \"limit\", flag, count, name); ALTER TABLE s ADD COLUMN note;"));
  struct Case {
    std::string values;  // small, limit, flag, count, name, note
    std::string error;   // empty: reads
  };
  const Case cases[] = {
      {"3, 9, 2, 5, 'n', 'x'", ""},
      {"3, NULL, 0, 5, 'n', NULL", ""},
      {"NULL, NULL, NULL, NULL, NULL, NULL", ""},
      {"3, 9, 1, 5.5, 'n', 'x'",
       "error occurred while decoding column \"count\": expected INTEGER, found REAL"},
      {"3, 9, 1, '5', 'n', 'x'",
       "error occurred while decoding column \"count\": expected INTEGER, found TEXT"},
      {"3, 9, 1, 5, 42, 'x'",
       "error occurred while decoding column \"name\": expected TEXT, found INTEGER"},
      {"3, 9, 1, 5, CAST(x'ff' AS TEXT), 'x'",
       "error occurred while decoding column \"name\": invalid UTF-8"},
      {"3, 9, 1, 5, 'n', x'00'",
       "error occurred while decoding column \"note\": expected TEXT, found BLOB"},
      {"4294967296, 9, 1, 5, 'n', 'x'",
       "error occurred while decoding column \"small\": integer 4294967296 out of range for a "
       "32-bit field"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c.execute_batch("DELETE FROM s; INSERT INTO s VALUES (" + k.values + ")"));
    auto rows = c.fetch_all<Sample>("SELECT * FROM s");
    if (k.error.empty()) {
      ASSERT_TRUE(rows) << k.values << ": " << rows.error().message();
      ASSERT_EQ(rows->size(), 1u);
    } else {
      ASSERT_FALSE(rows) << k.values;
      EXPECT_EQ(rows.error().message(), k.error);
    }
  }
  ASSERT_TRUE(c.execute_batch("DELETE FROM s; INSERT INTO s VALUES (3, NULL, 2, 5, 'n', NULL)"));
  auto read = c.fetch_one<Sample>("SELECT * FROM s");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "n");
  EXPECT_EQ(read->note, std::nullopt);
  EXPECT_EQ(read->count, 5);
  EXPECT_EQ(read->limit, std::nullopt);
  EXPECT_TRUE(read->flag);  // any non-zero integer
  EXPECT_EQ(read->small, 3);
  // NULL in a field that is not optional reads as its zero value.
  ASSERT_TRUE(
      c.execute_batch("DELETE FROM s; INSERT INTO s VALUES (NULL, NULL, NULL, NULL, NULL, NULL)"));
  read = c.fetch_one<Sample>("SELECT * FROM s");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "");
  EXPECT_EQ(read->count, 0);
  EXPECT_FALSE(read->flag);

  auto missing = c.fetch_all<Sample>("SELECT name, note FROM s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no column found for name: count");
  EXPECT_EQ(c.fetch_one<std::int64_t>("SELECT count FROM s WHERE 0").error().kind(),
            SqlError::Kind::RowNotFound);
  auto none = c.fetch_optional<std::int64_t>("SELECT count FROM s WHERE 0");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST(Connection, CachesStatementsAndLendsEachOnce) {
  TempDir dir;
  Connection c = open_in(dir);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3);"));
  const std::size_t before = c.cached_statements();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.fetch_all<std::int64_t>("SELECT v FROM n ORDER BY v"));
  EXPECT_EQ(c.cached_statements(), before + 1);

  // The same text borrowed twice at once: the inner one is a fresh statement
  // and the outer iteration is not disturbed.
  auto outer = c.prepare("SELECT v FROM n ORDER BY v");
  ASSERT_TRUE(outer);
  std::vector<std::int64_t> seen;
  for (;;) {
    auto more = outer->step();
    ASSERT_TRUE(more);
    if (!*more) break;
    seen.push_back(outer->row().integer(0));
    auto inner = c.fetch_all<std::int64_t>("SELECT v FROM n ORDER BY v");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->size(), 3u);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));

  auto two = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("more than one statement"), std::string::npos);
  auto bad = c.execute("INSERT INTO n VALUES (?)", 1, 2);  // one placeholder, two values
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary_code(), 25);  // SQLITE_RANGE
}

TEST(Connection, WriteTransactionCommitsOrRollsBack) {
  TempDir dir;
  Connection c = open_in(dir);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE n (v INTEGER)"));
  auto count = [&] { return *c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM n"); };

  auto ok = c.write_transaction([](Connection& t) -> std::expected<int, DbError> {
    if (auto r = t.execute("INSERT INTO n VALUES (1)"); !r)
      return std::unexpected(DbError::Query(r.error()));
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(count(), 1);

  auto failed = c.write_transaction([](Connection& t) -> std::expected<void, DbError> {
    (void)t.execute("INSERT INTO n VALUES (2)");
    return std::unexpected(DbError::NotFound("thing 'x'"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Record not found: thing 'x'");
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(c.in_transaction());

  EXPECT_THROW((void)c.write_transaction([](Connection& t) -> std::expected<void, DbError> {
    (void)t.execute("INSERT INTO n VALUES (3)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(c.in_transaction());

  // Not nestable.
  auto nested = c.write_transaction([](Connection& t) {
    return t.write_transaction([](Connection&) -> std::expected<void, DbError> { return {}; });
  });
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("within a transaction"), std::string::npos);
}

// Two writers doing read-merge-write on one row lose no update: BEGIN
// IMMEDIATE makes the second wait for the first instead of reading a value
// the first is about to replace.
TEST(Connection, WriteTransactionsSerialiseReadMergeWrite) {
  TempDir dir;
  {
    Connection setup = open_in(dir);
    ASSERT_TRUE(
        setup.execute_batch("CREATE TABLE counter (v INTEGER); INSERT INTO counter VALUES (0);"));
  }
  constexpr int kRounds = 50;
  auto worker = [&] {
    ConnectOptions options;
    options.path = dir / "t.db";
    auto c = Connection::open(options);
    ASSERT_TRUE(c);
    for (int i = 0; i < kRounds; ++i) {
      auto r = c->write_transaction([](Connection& t) -> std::expected<void, DbError> {
        auto v = t.fetch_one<std::int64_t>("SELECT v FROM counter");
        if (!v) return std::unexpected(DbError::Query(v.error()));
        if (auto w = t.execute("UPDATE counter SET v = ?", *v + 1); !w) {
          return std::unexpected(DbError::Query(w.error()));
        }
        return {};
      });
      ASSERT_TRUE(r) << r.error().message();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  Connection check = open_in(dir);
  EXPECT_EQ(check.fetch_one<std::int64_t>("SELECT v FROM counter"), 2 * kRounds);
}

TEST(Connection, OpenRefusesAFileThatIsNotADatabase) {
  TempDir dir;
  testing::write_file(dir / "junk.db", std::string(4096, 'x'));
  ConnectOptions options;
  options.path = dir / "junk.db";
  auto c = Connection::open(options);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().primary_code(), 26);
  EXPECT_NE(c.error().message().find("file is not a database"), std::string::npos);
}

TEST(Connection, CreatesItsFilesForTheOwnerOnly) {
  TempDir dir;
  Connection c = open_in(dir, "new.db");
  ASSERT_TRUE(c.execute_batch("CREATE TABLE x (v)"));
  EXPECT_EQ(testing::mode_of(dir / "new.db"), 0600u);
  EXPECT_EQ(testing::mode_of(dir / "new.db-wal"), 0600u);
  EXPECT_EQ(c.fetch_one<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(c.fetch_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(c.fetch_one<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
}

// POSIX locks belong to the process, and closing any descriptor of a file
// drops all of them: opening another connection must not take away the
// locks of the ones already open. Otherwise a second process, closing its
// own connection, finds itself the database's last user and checkpoints
// and deletes the WAL that this process still writes to.
TEST(Connection, AnotherConnectionKeepsTheLocksOfTheOpenOnes) {
  if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir dir;
  Connection first = open_in(dir, "shared.db");
  ASSERT_TRUE(first.execute_batch("CREATE TABLE x (v); INSERT INTO x VALUES (1);"));
  Connection second = open_in(dir, "shared.db");
  auto other = quroui::testkit::run_process(
      {"sqlite3", (dir / "shared.db").string(), "SELECT count(*) FROM x;"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "shared.db-wal"))
      << "another process took the database for unused and removed its WAL";
  ASSERT_TRUE(second.execute_batch("INSERT INTO x VALUES (2);"));
  EXPECT_EQ(first.fetch_one<std::int64_t>("SELECT count(*) FROM x"), 2);
}

}  // namespace
}  // namespace quroui::db
