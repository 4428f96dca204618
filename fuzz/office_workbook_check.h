// What every spreadsheet reader's fuzz target checks of what it read: a
// failure says why; a book that reads is written with one entry a sheet and
// rows of one width each, or fails as too large.
#pragma once

#include <string>

#include "fuzz/check.h"
#include "quroui_office/workbook.h"

namespace fuzz {

inline void check_workbook(const quroui::office::workbook::WorkbookResult& book) {
  if (!book) {
    require(!book.error().empty(), "a failure says why");
    return;
  }
  auto json = quroui::office::workbook::workbook_json(*book);
  if (!json) {
    require(json.error().find("too large") != std::string::npos,
            "only size makes a read book unwritable");
    return;
  }
  const auto& sheets = (*json)["sheets"];
  require(sheets.size() == book->sheets.size(), "one entry per sheet");
  for (const auto& sheet : sheets) {
    const auto& rows = sheet["data"];
    for (const auto& row : rows) require(row.size() == rows[0].size(), "rows of one width");
  }
}

}  // namespace fuzz
