// Substring matching for the message search.
//
// The search's rule is SQLite's own `content LIKE '%keyword%'` with the
// keyword taken literally: a match ignores the case of the 26 ASCII
// letters and of nothing else. LIKE walks the text character by character
// and tries a full comparison at every position holding the keyword's
// first character, which made it most of a search's time over a large
// history. `contains_folded` gives the same answer at memory speed: a
// 16-byte-wide filter on the keyword's first and last bytes, then an exact
// comparison where both fit.
//
// The same rule is registered on every connection as the SQL function
// `contains_text(text, keyword)`: 1 or 0, NULL when either is NULL.
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace quroui::db {

// `keyword` with its ASCII capitals made small; every other byte as is.
std::string fold_ascii(std::string_view keyword);

// Whether `folded_keyword` (already through fold_ascii) occurs in `text`
// with the ASCII letters of `text` compared regardless of case. An empty
// keyword occurs everywhere.
bool contains_folded(std::string_view text, std::string_view folded_keyword);

// Registers `contains_text` on `db`; the SQLite result code.
int register_text_functions(sqlite3* db);

}  // namespace quroui::db
