// The message search's substring rule against SQLite's own LIKE, which it
// stands in for: `contains_folded` must answer exactly what
// `text LIKE '%keyword%' ESCAPE '\'` answers (wildcards escaped) for every
// text and keyword the database can hold. LIKE reads its arguments as
// NUL-ended UTF-8, so the comparison is made where both are that.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_db/text_match.h"

namespace {

sqlite3* like_db() {
  static sqlite3* db = [] {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    quroui::db::register_text_functions(raw);
    return raw;
  }();
  return db;
}

// 1 or 0 as `sql` answers with the two texts bound.
int ask(const char* sql, std::string_view a, std::string_view b) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(like_db(), sql, -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  fuzz::require(sqlite3_step(stmt) == SQLITE_ROW, "the statement answers a row");
  const int out = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how long the keyword is; the rest is the keyword,
  // then the text.
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const std::size_t key_length = std::min<std::size_t>(data[0] % 16, rest.size());
  const std::string_view keyword = rest.substr(0, key_length);
  const std::string_view text = rest.substr(key_length);

  const bool found = quroui::db::contains_folded(text, quroui::db::fold_ascii(keyword));
  if (text.find(keyword) != std::string_view::npos) {
    fuzz::require(found, "an exact occurrence is always found");
  }
  fuzz::require(ask("SELECT contains_text(?1, ?2)", text, keyword) == (found ? 1 : 0),
                "the SQL function answers as the matcher does");

  if (!base::is_valid_utf8(text) || !base::is_valid_utf8(keyword) ||
      text.find('\0') != std::string_view::npos || keyword.find('\0') != std::string_view::npos) {
    return 0;
  }
  std::string pattern = "%";
  for (char ch : keyword) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern.push_back('\\');
    pattern.push_back(ch);
  }
  pattern.push_back('%');
  fuzz::require(ask("SELECT ?1 LIKE ?2 ESCAPE '\\'", text, pattern) == (found ? 1 : 0),
                "the matcher answers as LIKE does");
  return 0;
}
