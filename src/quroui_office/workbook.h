// Spreadsheets read in process for "excel-json": the packages (xlsx, xlsm,
// xlsb, ods) are unpacked with libarchive and their XML parts read with
// expat, the xlsb parts from their binary records; xls from the BIFF8
// records of its compound file. Every reader fills the same small sheet
// model; `workbook_json` turns it into {"sheets":[{"data","merges"?,"name"}]}.
//
// Nothing here may grow without bound from a file: a sheet whose used range
// would exceed `kWorkbookJsonLimit` bytes of JSON or `kSheetCellLimit`
// cells is answered by its own error ({"data":[],"error":"sheet '…' is too
// large…","name"}) while the other sheets are shown; a whole answer past
// the limits, and an archive entry inflating past the bytes, fail with an
// error naming "too large".
// Errors are plain texts; the conversion wraps them in its own messages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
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

// The cells one workbook may hold: 2^22, Excel's full row count by four
// columns (16 bytes each in the model). The answer holds every cell of
// each used range, empty ones as null, so two cells at far corners of a
// file of a hundred bytes (A1 and XFD1048576) would take 85 GB of answer:
// the ranges are bounded too, by `kRangeCellLimit`. The cells are counted
// while the sheets are read: the reader stops at the first cell past the
// bound, so a workbook far past it costs no more to refuse than one at it.
inline constexpr std::uint64_t kWorkbookCellLimit = 4'194'304;
// The cells the used ranges of a workbook may span together: Excel's full
// row count by twelve columns. The route's answer is written straight from
// the sparse model (append_workbook_json), where an empty cell costs its
// "null," alone: at most 63 MB of them, a quarter of the answer's limit.
// So a sheet with a stray value at J1048576 is read; one at XFD1048576 is
// too large. (A value of the whole answer, workbook_json, holds 16 bytes a
// cell and keeps to `kWorkbookCellLimit`.)
inline constexpr std::uint64_t kRangeCellLimit = 12'582'912;
// A sheet may take the whole workbook's share.
inline constexpr std::uint64_t kSheetCellLimit = kWorkbookCellLimit;

// What the sheets read before one sheet hold, counted against the
// workbook's limits.
struct SheetTally {
  std::uint64_t cells = 0;        // cells kept (a cell given twice counts twice)
  std::uint64_t range_cells = 0;  // cells their used ranges span
  std::uint64_t json_bytes = 0;   // the least JSON their used ranges take
};

// The non-empty cells of one sheet, sparse, ordered row by row. A cell
// takes 16 bytes (its texts are kept apart, once), so a sheet at the limit
// holds 64 MiB of cells.
class SheetModel {
 public:
  // `before`: what the earlier sheets of the same workbook hold.
  explicit SheetModel(std::string name, SheetTally before = {})
      : name_(std::move(name)), before_(before) {}

  const std::string& name() const { return name_; }
  // A later value of the same cell replaces the earlier one. A cell that
  // would take the sheet or the workbook past a limit is not kept: the
  // sheet is then full. `col` is below 2^24 (every format's is).
  void set(std::uint32_t row, std::uint32_t col, CellValue value);
  std::optional<CellValue> find(std::uint32_t row, std::uint32_t col) const;
  bool empty() const { return cells_.empty(); }
  // The smallest rectangle holding every cell; only when not empty.
  CellRange used_range() const;
  // The bytes of JSON the used range takes at least: every cell of the
  // rectangle is "null," or longer, every text its length.
  std::uint64_t json_lower_bound() const;
  // How many cells the used range spans (0 when empty).
  std::uint64_t range_cells() const;
  // This sheet's counts added to those of the sheets before it: what the
  // next sheet of the workbook starts from.
  SheetTally tally() const;
  // Whether `cells` more cells in the rectangle from (first_row,
  // first_col) to (last_row, last_col) would still fit every limit; when
  // they would not, the sheet is marked as past the one they cross. A
  // reader asks before it repeats cells.
  bool admit(std::uint32_t first_row, std::uint32_t first_col, std::uint32_t last_row,
             std::uint32_t last_col, std::uint64_t cells);
  // The sheet alone is past a limit: its cells are dropped, and the
  // answer gives its error in their place.
  bool too_large() const { return too_large_; }
  // With the sheets before it, the workbook is past a limit.
  bool workbook_too_large() const { return workbook_too_large_; }
  // Past either: later cells are dropped and readers stop reading.
  bool full() const { return too_large_ || workbook_too_large_; }

  std::vector<CellRange> merges;

  // A kept cell: its place (row, column) and its value, packed.
  struct Cell {
    std::uint64_t key;   // row << 32 | column << 8 | kind
    std::uint64_t bits;  // the number's bits, or the text's place among the texts
  };
  // Row-major, each cell once (its last value), for the writer.
  const std::vector<Cell>& cells() const;
  static std::uint32_t row_of(const Cell& cell) {
    return static_cast<std::uint32_t>(cell.key >> 32);
  }
  static std::uint32_t col_of(const Cell& cell) {
    return static_cast<std::uint32_t>(cell.key >> 8) & 0xFFFFFFu;
  }
  CellValue value_of(const Cell& cell) const;

 private:
  enum class Fit { Fits, Sheet, Workbook };
  Fit judge(std::uint64_t first_row, std::uint64_t first_col, std::uint64_t last_row,
            std::uint64_t last_col, std::uint64_t cells, std::uint64_t text) const;
  void mark(Fit fit);

  std::string name_;
  SheetTally before_;
  // Appended in file order; sorted (and the repeats of a cell dropped)
  // when first read.
  mutable std::vector<Cell> cells_;
  mutable bool sorted_ = true;
  std::string texts_;
  std::uint32_t min_row_ = UINT32_MAX, min_col_ = UINT32_MAX, max_row_ = 0, max_col_ = 0;
  bool too_large_ = false, workbook_too_large_ = false;
};

struct WorkbookModel {
  std::vector<SheetModel> sheets;
  // A new sheet that counts the ones already here against the workbook's
  // limits; the reader appends it when it is read.
  SheetModel next_sheet(std::string name) const {
    return SheetModel(std::move(name), sheets.empty() ? SheetTally{} : sheets.back().tally());
  }
  // The workbook is past a limit with its last sheet: nothing more is
  // read. A sheet past a limit alone holds nothing and leaves the rest of
  // the workbook to be read.
  bool full() const { return !sheets.empty() && sheets.back().workbook_too_large(); }
};

// Errors of the readers, already in the words of the answer ("failed to
// open workbook: …", "failed to read sheet 'x': …", "… too large").
using WorkbookResult = std::expected<WorkbookModel, std::string>;

// Reads the workbook at `path`, detecting its format from its bytes.
// Blocking: run it on the blocking pool.
WorkbookResult read_workbook(const std::string& path);

// The answer's value; fails ("… too large") when the whole value would
// exceed the limits. As a value holds 16 bytes for every cell of each used
// range, empty ones too, its ranges may span no more than
// `kWorkbookCellLimit` cells together.
std::expected<base::Json, std::string> workbook_json(const WorkbookModel& book);
// The same value's text, appended to `out` straight from the sparse model:
// the empty cells of a range cost only their bytes ("null"), so the used
// ranges may span `kRangeCellLimit` cells. What the conversion route
// answers.
std::expected<void, std::string> append_workbook_json(std::string& out, const WorkbookModel& book);

// Whether an Excel number format (its code, or a built-in id when the code
// is empty) shows a date, a time or a duration.
bool is_date_format(std::uint32_t builtin_id, std::string_view code);
// For each cell format (its number format id), whether it shows a date;
// `codes` holds the workbook's own format codes by id.
std::vector<bool> date_cell_formats(const std::vector<std::uint32_t>& cell_formats,
                                    const std::map<std::uint32_t, std::string>& codes);

// --- the readers, one per format (exposed for the fuzz targets) ---

// The parts of a package, by entry name.
using PackageEntries = std::map<std::string, std::string>;

// A package whose entries are inflated when a reader asks for them, so that
// at most one part is held at a time and a sheet's XML not even that: it is
// parsed piece by piece as it inflates. No entry may inflate past
// `kWorkbookJsonLimit`. Errors are in the words of the answer ("failed to
// open workbook: entry '…' is too large…").
class Package {
 public:
  virtual ~Package() = default;
  virtual bool has(const std::string& name) const = 0;
  // The whole entry; nullopt when the package has none of that name.
  virtual std::expected<std::optional<std::string>, std::string> read(const std::string& name) = 0;
  // Gives the entry to `take` piece by piece, until it ends or `take`
  // answers false. An entry the package does not hold gives no piece.
  virtual std::optional<std::string> stream(const std::string& name,
                                            const std::function<bool(std::string_view)>& take) = 0;
};

// A package held in memory, its entries streamed in pieces of `piece`
// bytes as an archive gives them.
class EntriesPackage final : public Package {
 public:
  explicit EntriesPackage(const PackageEntries& entries, std::size_t piece = 4096)
      : entries_(entries), piece_(piece) {}
  bool has(const std::string& name) const override { return entries_.contains(name); }
  std::expected<std::optional<std::string>, std::string> read(const std::string& name) override;
  std::optional<std::string> stream(const std::string& name,
                                    const std::function<bool(std::string_view)>& take) override;

 private:
  const PackageEntries& entries_;
  std::size_t piece_;
};

// The entry of that name, or null.
inline const std::string* package_entry(const PackageEntries& entries, const std::string& name) {
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : &it->second;
}

// Those of the named entries the package holds, each whole.
std::expected<PackageEntries, std::string> read_package_parts(
    Package& package, std::initializer_list<const char*> names);

WorkbookResult read_xlsb_package(Package& package);
WorkbookResult read_xlsx_package(Package& package);
// An ods package: its content.xml.
WorkbookResult read_ods_package(Package& package);
inline WorkbookResult read_xlsb_entries(const PackageEntries& entries) {
  EntriesPackage package(entries);
  return read_xlsb_package(package);
}
inline WorkbookResult read_xlsx_entries(const PackageEntries& entries) {
  EntriesPackage package(entries);
  return read_xlsx_package(package);
}
// The content.xml of an ods package.
WorkbookResult read_ods_content(std::string_view content_xml);
// True when an OpenDocument package's manifest (META-INF/manifest.xml)
// marks its content.xml as encrypted (a document saved with a password).
bool ods_content_encrypted(std::string_view manifest_xml);

// A sheet a package's workbook part lists, with the relationship that
// names its part.
struct PackageSheet {
  std::string name, rel_id;
};
// Why a sheet's part did not read: a fault of the part, told with the
// sheet's name, or of the package (`of_package`), told as it is.
struct PartFailure {
  std::string why;
  bool of_package = false;
};
// Each listed sheet read from the entry its relationship names, in order,
// until the workbook is full; `read_part` reads the named entry into the
// sheet.
WorkbookResult read_package_sheets(
    const std::vector<PackageSheet>& sheets, const std::map<std::string, std::string>& rels,
    const Package& package,
    const std::function<std::optional<PartFailure>(const std::string&, SheetModel&)>& read_part);

// A package's relationships part: relationship id to the entry it names
// (an absolute target from the package root, a relative one from `dir`,
// such as "xl/"). Fails with the XML parser's message.
std::expected<std::map<std::string, std::string>, std::string> package_relationships(
    std::string_view xml, std::string_view dir);

// An RkNumber of the binary formats: a 30-bit integer or the top 30 bits
// of a double, either possibly scaled by 100. An unscaled integer is an
// integer, everything else a double.
CellValue rk_number(std::uint32_t rk);
// Appends UTF-16LE code units as UTF-8; an unpaired surrogate becomes
// U+FFFD.
void append_utf16le(std::string& out, std::string_view units);

// An Excel 97-2003 (BIFF8) workbook: the compound file's "Workbook" stream,
// read through `read_at(offset, buffer, size)` (false when those bytes
// cannot be read) from a file of `size` bytes.
WorkbookResult read_xls(std::uint64_t size,
                        const std::function<bool(std::uint64_t, char*, std::size_t)>& read_at);
WorkbookResult read_xls_file(const std::string& path);

}  // namespace quroui::office::workbook
