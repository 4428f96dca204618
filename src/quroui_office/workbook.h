// Spreadsheets read in process for "excel-json": the packages (xlsx, xlsm,
// xlsb, ods) are unpacked with libarchive and their XML parts read with
// expat, the xlsb parts from their binary records; xls goes through
// libfreexl. Every reader fills the same small sheet model;
// `workbook_json` turns it into {"sheets":[{"data","merges"?,"name"}]}.
//
// Nothing here may grow without bound from a file: a sheet whose used range
// (or the whole answer) would exceed `kWorkbookJsonLimit` bytes of JSON, and
// an archive entry inflating past it, fail with an error naming "too large".
// Errors are plain texts; the conversion wraps them in its own messages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace quroui::office::workbook {

// The file API's read limit: no answer of ours may be larger.
inline constexpr std::uint64_t kWorkbookJsonLimit = 268'435'456;

// A cell's value. `std::monostate` is written as null: dates, times,
// durations and errors read as it, as do non-finite numbers.
using CellValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct CellRange {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
};

// At most this many cells (2^20, a sixteenth of what an xls sheet can
// hold) are kept for one sheet: a few bytes of a repeated ods cell must not cost
// gigabytes of model. One more is kept, to tell. The used range of a
// sheet, and those of a whole workbook together, may span no more cells
// either: the answer holds every cell of the rectangle, empty ones as null,
// and two cells at far corners of a file of a hundred bytes must not cost
// gigabytes of answer. At this bound (about 6 MB of answer at its largest,
// far more than a preview shows) the largest answer is built in about a
// tenth of a second; at four times as many it took 3.4-10 s under the
// fuzzers' instrumentation, and at sixteen times 8 to 26 s and 1.5 GB.
inline constexpr std::uint64_t kSheetCellLimit = 1'048'576;

// The non-empty cells of one sheet, sparse, ordered row by row.
class SheetModel {
 public:
  explicit SheetModel(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // A later value of the same cell replaces the earlier one.
  void set(std::uint32_t row, std::uint32_t col, CellValue value);
  const CellValue* find(std::uint32_t row, std::uint32_t col) const;
  bool empty() const { return cells_.empty(); }
  // The smallest rectangle holding every cell; only when not empty.
  CellRange used_range() const;
  // The bytes of JSON the used range takes at least: every cell of the
  // rectangle is "null," or longer, every text its length.
  std::uint64_t json_lower_bound() const;
  // How many cells the used range spans (0 when empty).
  std::uint64_t range_cells() const;
  // Whether `cells` more cells in the rectangle from (first_row,
  // first_col) to (last_row, last_col) would still fit both limits; a
  // reader asks before it repeats cells.
  bool fits(std::uint32_t first_row, std::uint32_t first_col, std::uint32_t last_row,
            std::uint32_t last_col, std::uint64_t cells) const;
  // The sheet is past a limit: it fails as too large, and keeps no more.
  void mark_too_large() { too_large_ = true; }
  bool too_large() const;
  // True once the cells already held are past a limit: later cells are
  // dropped and readers stop repeating cells.
  bool full() const { return too_large(); }

  std::vector<CellRange> merges;

  // Row-major, each cell once (its last value), for the writer.
  const std::vector<std::pair<std::uint64_t, CellValue>>& cells() const;

 private:
  std::string name_;
  // Appended in file order; sorted (and the repeats of a cell dropped)
  // when first read.
  mutable std::vector<std::pair<std::uint64_t, CellValue>> cells_;
  mutable bool sorted_ = true;
  std::uint32_t min_row_ = UINT32_MAX, min_col_ = UINT32_MAX, max_row_ = 0, max_col_ = 0;
  std::uint64_t text_bytes_ = 0;
  bool too_large_ = false;
};

struct WorkbookModel {
  std::vector<SheetModel> sheets;
};

// Errors of the readers, already in the words of the answer ("failed to
// open workbook: …", "failed to read sheet 'x': …", "… too large").
using WorkbookResult = std::expected<WorkbookModel, std::string>;

// Reads the workbook at `path`, detecting its format from its bytes.
// Blocking: run it on the blocking pool.
WorkbookResult read_workbook(const std::string& path);

// The answer's value; fails ("… too large") when a sheet or the whole
// value would exceed the limit.
std::expected<base::Json, std::string> workbook_json(const WorkbookModel& book);

// Whether an Excel number format (its code, or a built-in id when the code
// is empty) shows a date, a time or a duration.
bool is_date_format(std::uint32_t builtin_id, std::string_view code);
// For each cell format (its number format id), whether it shows a date;
// `codes` holds the workbook's own format codes by id.
std::vector<bool> date_cell_formats(const std::vector<std::uint32_t>& cell_formats,
                                    const std::map<std::uint32_t, std::string>& codes);

// --- the readers, one per format (each given the whole file or archive
// entries; exposed for the fuzz targets) ---

// The parts of a package the reader needs, by entry name.
using PackageEntries = std::map<std::string, std::string>;
WorkbookResult read_xlsb_entries(const PackageEntries& entries);
WorkbookResult read_xlsx_entries(const PackageEntries& entries);
// The content.xml of an ods package.
WorkbookResult read_ods_content(std::string_view content_xml);

// The entry of that name, or null.
inline const std::string* package_entry(const PackageEntries& entries, const std::string& name) {
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : &it->second;
}

// A sheet a package's workbook part lists, with the relationship that
// names its part.
struct PackageSheet {
  std::string name, rel_id;
};
// Each listed sheet read from the entry its relationship names, in order;
// `read_part` gives the reason a part does not read.
WorkbookResult read_package_sheets(
    const std::vector<PackageSheet>& sheets, const std::map<std::string, std::string>& rels,
    const PackageEntries& entries,
    const std::function<std::optional<std::string>(std::string_view, SheetModel&)>& read_part);

// A package's relationships part: relationship id to the entry it names
// (an absolute target from the package root, a relative one from `dir`,
// such as "xl/"). Fails with the XML parser's message.
std::expected<std::map<std::string, std::string>, std::string> package_relationships(
    std::string_view xml, std::string_view dir);

// An xls file through libfreexl.
WorkbookResult read_xls_file(const std::string& path);

}  // namespace quroui::office::workbook
