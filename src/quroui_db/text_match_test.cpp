#include "quroui_db/text_match.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>

namespace quroui::db {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db open_memory() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  EXPECT_EQ(register_text_functions(raw), SQLITE_OK);
  return Db(raw);
}

// "%keyword%" with LIKE's wildcards and the escape character escaped.
std::string like_pattern(std::string_view keyword) {
  std::string out = "%";
  for (char ch : keyword) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('%');
  return out;
}

// What `sql` with two bound texts answers: 1, 0, or -1 for NULL.
int answer(sqlite3* db, const char* sql, const std::string* a, const std::string* b) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (a) sqlite3_bind_text(stmt, 1, a->data(), static_cast<int>(a->size()), SQLITE_TRANSIENT);
  if (b) sqlite3_bind_text(stmt, 2, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const int out = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? -1 : sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return out;
}

int like(sqlite3* db, const std::string& text, const std::string& keyword) {
  const std::string pattern = like_pattern(keyword);
  return answer(db, "SELECT ?1 LIKE ?2 ESCAPE '\\'", &text, &pattern);
}

int contains_sql(sqlite3* db, const std::string& text, const std::string& keyword) {
  return answer(db, "SELECT contains_text(?1, ?2)", &text, &keyword);
}

TEST(TextMatch, AnswersAsLikeDoes) {
  Db db = open_memory();
  struct Case {
    std::string text;
    std::string keyword;
    bool found;
  };
  const std::string long_prefix(40, 'x');
  const Case cases[] = {
      {"Hello ABC world", "abc", true},
      {"hello abc", "ABC", true},
      {"100% done", "100%", true},
      {"1000 done", "100%", false},  // "%" is no wildcard
      {"snakeXcase", "snake_case", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false},
      {"\xC3\x89t\xC3\xA9", "T\xC3\xA9", true},  // "Été" holds "Té"
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t", false},  // but not "ét": only ASCII folds
      {"", "", true},
      {"abc", "", true},
      {"ab", "abc", false},
      {long_prefix + "Needle", "needle", true},  // past the first 16-byte block
      {long_prefix + "Needl", "needle", false},
      {long_prefix + "NeXdle" + long_prefix, "needle", false},  // ends agree, middle does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.keyword);
    EXPECT_EQ(like(db.get(), c.text, c.keyword), c.found ? 1 : 0);  // the rule it stands for
    EXPECT_EQ(contains_folded(c.text, fold_ascii(c.keyword)), c.found);
    EXPECT_EQ(contains_sql(db.get(), c.text, c.keyword), c.found ? 1 : 0);
  }
}

// Every position against the 16-byte blocks and the scalar tail, over an
// alphabet of letters in both cases, their case-bit neighbours and a
// two-byte character.
TEST(TextMatch, AgreesWithLikeOnRandomTexts) {
  Db db = open_memory();
  const std::string alphabet[] = {"a", "A", "b", "B", "z", "Z", "@", "`", "[", "{", "%", "_",
                                  "\\", " ", "\xC3\xA9"};
  std::mt19937 rng(20261220);
  auto pick = [&](std::size_t max_length) {
    std::string out;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_length)(rng);
    for (std::size_t i = 0; i < n; ++i) {
      out += alphabet[std::uniform_int_distribution<std::size_t>(0, std::size(alphabet) - 1)(rng)];
    }
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string text = pick(48);
    const std::string keyword = pick(round % 2 == 0 ? 2 : 5);
    const bool expected = like(db.get(), text, keyword) == 1;
    ASSERT_EQ(contains_folded(text, fold_ascii(keyword)), expected)
        << "text '" << text << "' keyword '" << keyword << "'";
  }
}

TEST(TextMatch, SqlFunctionFollowsARebindAndPassesNullThrough) {
  Db db = open_memory();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "SELECT contains_text(t, ?1) FROM (SELECT 'Alpha' AS t UNION ALL "
                               "SELECT 'beta')",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  // The folded keyword is kept for the run; a second run with another
  // keyword must not reuse it.
  for (const auto& [keyword, first, second] :
       {std::tuple{"ALPHA", 1, 0}, std::tuple{"ETA", 0, 1}, std::tuple{"a", 1, 1}}) {
    SCOPED_TRACE(keyword);
    sqlite3_bind_text(stmt, 1, keyword, -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), first);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), second);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  const std::string text = "abc";
  EXPECT_EQ(answer(db.get(), "SELECT contains_text(?1, ?2)", &text, nullptr), -1);
  EXPECT_EQ(answer(db.get(), "SELECT contains_text(?1, ?2)", nullptr, &text), -1);
}

}  // namespace
}  // namespace quroui::db
