#include "quroui_office/workbook.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "base/utf8.h"

namespace quroui::office::workbook {

namespace {

enum CellKind : std::uint8_t { kNull, kBool, kInt, kDouble, kText };

std::uint64_t sheet_rectangle_bound(std::uint64_t first_row, std::uint64_t first_col,
                                    std::uint64_t last_row, std::uint64_t last_col) {
  // Both spans are below 2^32, so neither product overflows 64 bits.
  return (last_row - first_row + 1) * ((last_col - first_col + 1) * 5 + 2);
}

std::uint64_t sheet_rectangle_cells(std::uint64_t first_row, std::uint64_t first_col,
                                    std::uint64_t last_row, std::uint64_t last_col) {
  return (last_row - first_row + 1) * (last_col - first_col + 1);
}

std::uint64_t double_bits(double d) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof d);
  return bits;
}

}  // namespace

SheetModel::Fit SheetModel::judge(std::uint64_t first_row, std::uint64_t first_col,
                                  std::uint64_t last_row, std::uint64_t last_col,
                                  std::uint64_t cells, std::uint64_t text) const {
  const bool none = cells_.empty();
  const std::uint64_t r0 = none ? first_row : std::min<std::uint64_t>(min_row_, first_row);
  const std::uint64_t c0 = none ? first_col : std::min<std::uint64_t>(min_col_, first_col);
  const std::uint64_t r1 = none ? last_row : std::max<std::uint64_t>(max_row_, last_row);
  const std::uint64_t c1 = none ? last_col : std::max<std::uint64_t>(max_col_, last_col);
  const std::uint64_t kept = cells_.size() + cells;
  const std::uint64_t range = sheet_rectangle_cells(r0, c0, r1, c1);
  const std::uint64_t json = sheet_rectangle_bound(r0, c0, r1, c1) + texts_.size() + text;
  // The empty cells of a range cost only their bytes of answer, which the
  // answer's writer (append_workbook_json) makes straight from this sparse
  // model: the ranges have a bound of their own, above the cells kept.
  if (kept > kSheetCellLimit || range > kRangeCellLimit || json > kWorkbookJsonLimit) {
    return Fit::Sheet;
  }
  if (before_.cells + kept > kWorkbookCellLimit || before_.range_cells + range > kRangeCellLimit ||
      before_.json_bytes + json > kWorkbookJsonLimit) {
    return Fit::Workbook;
  }
  return Fit::Fits;
}

void SheetModel::mark(Fit fit) {
  if (fit == Fit::Sheet && !too_large_) {
    // The sheet is answered by its error alone: what it held goes now, so
    // that it takes nothing of the workbook's share from the sheets after
    // it.
    too_large_ = true;
    std::vector<Cell>().swap(cells_);
    std::string().swap(texts_);
    merges.clear();
    sorted_ = true;
    min_row_ = min_col_ = UINT32_MAX;
    max_row_ = max_col_ = 0;
  }
  workbook_too_large_ |= fit == Fit::Workbook;
}

bool SheetModel::admit(std::uint32_t first_row, std::uint32_t first_col, std::uint32_t last_row,
                       std::uint32_t last_col, std::uint64_t cells) {
  const Fit fit = judge(first_row, first_col, last_row, last_col, cells, 0);
  mark(fit);
  return fit == Fit::Fits;
}

void SheetModel::set(std::uint32_t row, std::uint32_t col, CellValue value) {
  // Past a limit the sheet fails anyway: keep no more of a hostile file.
  if (full()) return;
  const auto* text = std::get_if<std::string>(&value);
  // Judged before the cell is kept: the one that crosses a limit would
  // otherwise double the cells' storage for nothing.
  const Fit fit = judge(row, col, row, col, 1, text ? text->size() : 0);
  if (fit != Fit::Fits) {
    mark(fit);
    return;
  }
  struct Pack {
    std::string& texts;
    std::pair<CellKind, std::uint64_t> operator()(std::monostate) const { return {kNull, 0}; }
    std::pair<CellKind, std::uint64_t> operator()(bool b) const { return {kBool, b ? 1u : 0u}; }
    std::pair<CellKind, std::uint64_t> operator()(std::int64_t i) const {
      return {kInt, static_cast<std::uint64_t>(i)};
    }
    std::pair<CellKind, std::uint64_t> operator()(double d) const {
      return {kDouble, double_bits(d)};
    }
    // The texts of a sheet stay under the JSON limit, so a place and a
    // length fit in 32 bits each.
    std::pair<CellKind, std::uint64_t> operator()(const std::string& s) const {
      const std::uint64_t at = texts.size();
      texts.append(s);
      return {kText, (at << 32) | s.size()};
    }
  };
  const auto [kind, bits] = std::visit(Pack{texts_}, value);
  const std::uint64_t key = (std::uint64_t{row} << 32) | (std::uint64_t{col} << 8) | kind;
  if (!cells_.empty() && (key >> 8) <= (cells_.back().key >> 8)) sorted_ = false;
  cells_.push_back({key, bits});
  min_row_ = std::min(min_row_, row);
  min_col_ = std::min(min_col_, col);
  max_row_ = std::max(max_row_, row);
  max_col_ = std::max(max_col_, col);
}

const std::vector<SheetModel::Cell>& SheetModel::cells() const {
  if (!sorted_) {
    // Stable: of the values one cell was given, the last one stays.
    std::stable_sort(cells_.begin(), cells_.end(),
                     [](const Cell& a, const Cell& b) { return (a.key >> 8) < (b.key >> 8); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      if (kept > 0 && (cells_[kept - 1].key >> 8) == (cells_[i].key >> 8)) {
        cells_[kept - 1] = cells_[i];
      } else {
        cells_[kept++] = cells_[i];
      }
    }
    cells_.resize(kept);
    sorted_ = true;
  }
  return cells_;
}

CellValue SheetModel::value_of(const Cell& cell) const {
  switch (static_cast<CellKind>(cell.key & 0xFF)) {
    case kBool:
      return cell.bits != 0;
    case kInt:
      return static_cast<std::int64_t>(cell.bits);
    case kDouble: {
      double d = 0;
      std::memcpy(&d, &cell.bits, sizeof d);
      return d;
    }
    case kText:
      return texts_.substr(cell.bits >> 32, cell.bits & 0xFFFFFFFFu);
    case kNull:
      break;
  }
  return std::monostate{};
}

std::optional<CellValue> SheetModel::find(std::uint32_t row, std::uint32_t col) const {
  const std::uint64_t place = (std::uint64_t{row} << 24) | col;
  const auto& all = cells();
  auto it = std::lower_bound(all.begin(), all.end(), place,
                             [](const Cell& cell, std::uint64_t p) { return (cell.key >> 8) < p; });
  if (it == all.end() || (it->key >> 8) != place) return std::nullopt;
  return value_of(*it);
}

CellRange SheetModel::used_range() const { return {min_row_, min_col_, max_row_, max_col_}; }

std::uint64_t SheetModel::json_lower_bound() const {
  if (cells_.empty()) return 0;
  return sheet_rectangle_bound(min_row_, min_col_, max_row_, max_col_) + texts_.size();
}

std::uint64_t SheetModel::range_cells() const {
  if (cells_.empty()) return 0;
  return sheet_rectangle_cells(min_row_, min_col_, max_row_, max_col_);
}

SheetTally SheetModel::tally() const {
  return {before_.cells + cells_.size(), before_.range_cells + range_cells(),
          before_.json_bytes + json_lower_bound()};
}

namespace {

std::string workbook_sheet_too_large(const std::string& name) {
  return "sheet '" + name + "' is too large: its used range would take more than " +
         std::to_string(kWorkbookJsonLimit) + " bytes of JSON or span more than " +
         std::to_string(kRangeCellLimit) + " cells, or it holds more than " +
         std::to_string(kSheetCellLimit) + " cells";
}

// `range_cells`: what the writer lets the used ranges span together.
std::string workbook_too_large(std::uint64_t range_cells) {
  return "workbook is too large: its sheets would take more than " +
         std::to_string(kWorkbookJsonLimit) + " bytes of JSON, span more than " +
         std::to_string(range_cells) + " cells or hold more than " +
         std::to_string(kWorkbookCellLimit) + " cells";
}

base::Json workbook_cell_json(const SheetModel& sheet, const SheetModel::Cell& cell) {
  struct Visit {
    base::Json operator()(std::monostate) const { return nullptr; }
    base::Json operator()(bool b) const { return b; }
    base::Json operator()(std::int64_t i) const { return i; }
    base::Json operator()(double d) const {
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    base::Json operator()(std::string&& s) const { return std::move(s); }
  };
  return std::visit(Visit{}, sheet.value_of(cell));
}

base::Json workbook_coord_json(std::uint32_t row, std::uint32_t col) {
  return base::Json{{"r", row}, {"c", col}};
}

}  // namespace

namespace {

// Every cell of the sheet's used range, row by row: `begin_row(first,
// width)`, then `cell(first, held)` for each cell (`held` null for an
// empty one), then `end_row()`.
template <class BeginRow, class CellFn, class EndRow>
void walk_used_range(const SheetModel& sheet, BeginRow&& begin_row, CellFn&& cell,
                     EndRow&& end_row) {
  if (sheet.empty()) return;
  const CellRange used = sheet.used_range();
  const auto& cells = sheet.cells();
  auto next = cells.begin();
  for (std::uint64_t r = used.first_row; r <= used.last_row; ++r) {
    begin_row(r == used.first_row, std::uint64_t{used.last_col} - used.first_col + 1);
    for (std::uint64_t c = used.first_col; c <= used.last_col; ++c) {
      const SheetModel::Cell* held = nullptr;
      if (next != cells.end() && SheetModel::row_of(*next) == r &&
          SheetModel::col_of(*next) == c) {
        held = &*next++;
      }
      cell(c == used.first_col, held);
    }
    end_row();
  }
}

// The checks both writers make before any of the answer is written. The
// sheets were judged as they were read; the sums also cover a model built
// by hand. `range_cells` bounds the cells the used ranges span together.
std::optional<std::string> workbook_refusal(const WorkbookModel& book,
                                            std::uint64_t range_cells) {
  SheetTally total;
  for (const auto& sheet : book.sheets) {
    // Answered by its error alone; it holds nothing.
    if (sheet.too_large()) continue;
    total.cells += sheet.cells().size();
    total.range_cells += sheet.range_cells();
    total.json_bytes += sheet.json_lower_bound();
    if (sheet.workbook_too_large() || total.cells > kWorkbookCellLimit ||
        total.range_cells > range_cells || total.json_bytes > kWorkbookJsonLimit) {
      return workbook_too_large(range_cells);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<base::Json, std::string> workbook_json(const WorkbookModel& book) {
  // A value holds 16 bytes for every cell of each range, the empty ones
  // too: its ranges may span no more than the cells a workbook may hold.
  if (auto refused = workbook_refusal(book, kWorkbookCellLimit)) {
    return std::unexpected(std::move(*refused));
  }
  base::Json sheets = base::Json::array();
  for (const auto& sheet : book.sheets) {
    base::Json rows = base::Json::array();
    base::Json row;
    walk_used_range(
        sheet,
        [&](bool, std::uint64_t width) {
          row = base::Json::array();
          row.get_ref<base::Json::array_t&>().reserve(width);
        },
        [&](bool, const SheetModel::Cell* held) {
          row.push_back(held ? workbook_cell_json(sheet, *held) : base::Json(nullptr));
        },
        [&] { rows.push_back(std::move(row)); });
    base::Json entry{{"name", sheet.name()}, {"data", std::move(rows)}};
    if (sheet.too_large()) entry["error"] = workbook_sheet_too_large(sheet.name());
    if (!sheet.merges.empty() && !sheet.too_large()) {
      base::Json merges = base::Json::array();
      for (const auto& m : sheet.merges) {
        merges.push_back(base::Json{{"s", workbook_coord_json(m.first_row, m.first_col)},
                                    {"e", workbook_coord_json(m.last_row, m.last_col)}});
      }
      entry["merges"] = std::move(merges);
    }
    sheets.push_back(std::move(entry));
  }
  return base::Json{{"sheets", std::move(sheets)}};
}

std::expected<void, std::string> append_workbook_json(std::string& out,
                                                      const WorkbookModel& book) {
  if (auto refused = workbook_refusal(book, kRangeCellLimit)) return std::unexpected(*refused);
  const auto coord = [&](std::uint32_t row, std::uint32_t col) {
    out += R"({"c":)";
    out += std::to_string(col);
    out += R"(,"r":)";
    out += std::to_string(row);
    out += '}';
  };
  // A comma before every element but the first.
  const auto separate = [&](bool& first) {
    if (!first) out += ',';
    first = false;
  };
  out += R"({"sheets":[)";
  bool first_sheet = true;
  for (const auto& sheet : book.sheets) {
    separate(first_sheet);
    // Members in key order, as the value's writer puts them.
    out += R"({"data":[)";
    walk_used_range(
        sheet,
        [&](bool first, std::uint64_t) {
          if (!first) out += ',';
          out += '[';
        },
        [&](bool first, const SheetModel::Cell* held) {
          if (!first) out += ',';
          if (held) {
            base::append_json_value(out, workbook_cell_json(sheet, *held));
          } else {
            out += "null";
          }
        },
        [&] { out += ']'; });
    out += ']';
    if (sheet.too_large()) {
      out += R"(,"error":)";
      base::append_json_string(out, workbook_sheet_too_large(sheet.name()));
    }
    if (!sheet.merges.empty() && !sheet.too_large()) {
      out += R"(,"merges":[)";
      bool first = true;
      for (const auto& m : sheet.merges) {
        separate(first);
        out += R"({"e":)";
        coord(m.last_row, m.last_col);
        out += R"(,"s":)";
        coord(m.first_row, m.first_col);
        out += '}';
      }
      out += ']';
    }
    out += R"(,"name":)";
    base::append_json_string(out, sheet.name());
    out += '}';
  }
  out += "]}";
  return {};
}

CellValue rk_number(std::uint32_t rk) {
  const bool scaled = (rk & 1u) != 0;
  if ((rk & 2u) != 0) {
    const std::int32_t whole = static_cast<std::int32_t>(rk) >> 2;
    if (!scaled) return std::int64_t{whole};
    return static_cast<double>(whole) / 100.0;
  }
  const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return scaled ? d / 100.0 : d;
}

void append_utf16le(std::string& out, std::string_view raw) {
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    char32_t unit =
        static_cast<std::uint8_t>(raw[i]) | (char32_t{static_cast<std::uint8_t>(raw[i + 1])} << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < raw.size()) {
      const char32_t low = static_cast<std::uint8_t>(raw[i + 2]) |
                           (char32_t{static_cast<std::uint8_t>(raw[i + 3])} << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    base::utf8_append(out, unit);
  }
}

bool is_date_format(std::uint32_t builtin_id, std::string_view code) {
  if (code.empty()) {
    // The built-in date, time and duration formats of the Excel formats
    // (14-22, 45-47) and those of the East Asian locales (27-36, 50-58).
    return (builtin_id >= 14 && builtin_id <= 22) || (builtin_id >= 27 && builtin_id <= 36) ||
           (builtin_id >= 45 && builtin_id <= 47) || (builtin_id >= 50 && builtin_id <= 58);
  }
  // Only the first section (positive numbers) decides. Quoted text,
  // escaped and padding characters, and bracketed colours and locales do
  // not count; an elapsed-time bracket ([h], [mm], [ss]) does.
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char ch = code[i];
    switch (ch) {
      case ';':
        return false;
      case '"': {
        const auto end = code.find('"', i + 1);
        if (end == std::string_view::npos) return false;
        i = end;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;
        break;
      case '[': {
        const auto end = code.find(']', i + 1);
        if (end == std::string_view::npos) return false;
        const auto inner = code.substr(i + 1, end - i - 1);
        const char first = inner.empty() ? '\0' : static_cast<char>(inner[0] | 0x20);
        if (first == 'h' || first == 'm' || first == 's') {
          bool only = true;
          for (char c : inner) only &= (c | 0x20) == first;
          if (only) return true;
        }
        i = end;
        break;
      }
      default: {
        const char lower = static_cast<char>(ch | 0x20);
        // "General" and the number placeholders hold none of these.
        if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') {
          return true;
        }
        break;
      }
    }
  }
  return false;
}

std::vector<bool> date_cell_formats(const std::vector<std::uint32_t>& cell_formats,
                                    const std::map<std::uint32_t, std::string>& codes) {
  std::vector<bool> dates;
  dates.reserve(cell_formats.size());
  for (auto id : cell_formats) {
    auto code = codes.find(id);
    dates.push_back(is_date_format(id, code == codes.end() ? std::string_view{} : code->second));
  }
  return dates;
}

std::expected<std::optional<std::string>, std::string> EntriesPackage::read(
    const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EntriesPackage::stream(
    const std::string& name, const std::function<bool(std::string_view)>& take) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  const std::string_view entry = it->second;
  for (std::size_t at = 0; at < entry.size(); at += piece_) {
    if (!take(entry.substr(at, piece_))) break;
  }
  return std::nullopt;
}

std::expected<PackageEntries, std::string> read_package_parts(
    Package& package, std::initializer_list<const char*> names) {
  PackageEntries parts;
  for (const char* name : names) {
    auto part = package.read(name);
    if (!part) return std::unexpected(part.error());
    if (*part) parts.emplace(name, std::move(**part));
  }
  return parts;
}

WorkbookResult read_package_sheets(
    const std::vector<PackageSheet>& sheets, const std::map<std::string, std::string>& rels,
    const Package& package,
    const std::function<std::optional<PartFailure>(const std::string&, SheetModel&)>& read_part) {
  WorkbookModel book;
  for (const auto& ref : sheets) {
    const auto fail_sheet = [&](const std::string& why) {
      return std::unexpected("failed to read sheet '" + ref.name + "': " + why);
    };
    auto target = rels.find(ref.rel_id);
    if (target == rels.end()) return fail_sheet("no part is named for it");
    if (!package.has(target->second)) {
      return fail_sheet("its part " + target->second + " is missing");
    }
    SheetModel sheet = book.next_sheet(ref.name);
    if (auto failure = read_part(target->second, sheet)) {
      if (failure->of_package) return std::unexpected(std::move(failure->why));
      return fail_sheet(failure->why);
    }
    book.sheets.push_back(std::move(sheet));
    // The answer is a refusal now: the sheets after it are not read. (A
    // sheet too large alone is answered by its error; the next is read.)
    if (book.full()) break;
  }
  return book;
}

namespace {

enum class WorkbookFormat { Xls, Xlsx, Xlsb, Ods, Unknown };

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveCloser>;

ArchiveReader workbook_open_zip(const std::string& path, std::string& error) {
  ArchiveReader a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot read archive";
    return nullptr;
  }
  return a;
}

std::string workbook_entry_too_large(const std::string& name) {
  return "failed to open workbook: entry '" + name + "' is too large: it inflates past " +
         std::to_string(kWorkbookJsonLimit) + " bytes";
}

// Calls `visit(name, entry)` for each entry of the package, in order,
// until it gives an error or asks to stop (`stop`); `visit` may read the
// entry's data from `a`.
template <class Visit>
std::optional<std::string> workbook_walk_zip(const std::string& path, Visit visit) {
  std::string error;
  auto a = workbook_open_zip(path, error);
  if (!a) return "failed to open workbook: " + error;
  bool stop = false;
  while (!stop) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    if (rc < ARCHIVE_WARN) {
      return std::string("failed to open workbook: ") +
             (archive_error_string(a.get()) ? archive_error_string(a.get()) : "broken archive");
    }
    const char* name = archive_entry_pathname(entry);
    if (auto failed = visit(std::string(name ? name : ""), entry, a.get(), stop)) return failed;
  }
  return std::nullopt;
}

// The package's entry names; an entry whose declared size is past the
// limit is refused before anything is inflated.
std::expected<std::vector<std::string>, std::string> workbook_zip_names(const std::string& path) {
  std::vector<std::string> names;
  auto failed = workbook_walk_zip(
      path,
      [&](std::string name, struct archive_entry* entry, struct archive*,
          bool&) -> std::optional<std::string> {
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > kWorkbookJsonLimit) {
          return workbook_entry_too_large(name);
        }
        names.push_back(std::move(name));
        return std::nullopt;
      });
  if (failed) return std::unexpected(*failed);
  return names;
}

// A zip package on disk, each entry inflated when it is asked for, at most
// to the limit whatever its header claims.
class ZipPackage final : public Package {
 public:
  ZipPackage(std::string path, std::vector<std::string> names)
      : path_(std::move(path)), names_(std::move(names)) {}

  bool has(const std::string& name) const override {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }
  std::expected<std::optional<std::string>, std::string> read(const std::string& name) override {
    std::optional<std::string> data;
    auto failed = stream(name, [&](std::string_view piece) {
      if (!data) data.emplace();
      data->append(piece);
      return true;
    });
    if (failed) return std::unexpected(*failed);
    if (!data && has(name)) data.emplace();
    return data;
  }
  std::optional<std::string> stream(const std::string& name,
                                    const std::function<bool(std::string_view)>& take) override {
    if (!has(name)) return std::nullopt;
    return workbook_walk_zip(
        path_,
        [&](const std::string& entry_name, struct archive_entry*, struct archive* a,
            bool& stop) -> std::optional<std::string> {
          if (entry_name != name) return std::nullopt;
          stop = true;
          std::uint64_t inflated = 0;
          for (;;) {
            const la_ssize_t n = archive_read_data(a, chunk_.data(), chunk_.size());
            if (n == 0) return std::nullopt;
            if (n < 0) {
              return "failed to open workbook: " + name + ": " +
                     (archive_error_string(a) ? archive_error_string(a) : "cannot inflate");
            }
            inflated += static_cast<std::uint64_t>(n);
            if (inflated > kWorkbookJsonLimit) return workbook_entry_too_large(name);
            if (!take(std::string_view(chunk_.data(), static_cast<std::size_t>(n)))) {
              return std::nullopt;
            }
          }
        });
  }

 private:
  std::string path_;
  std::vector<std::string> names_;
  std::array<char, 65536> chunk_{};
};

WorkbookFormat workbook_detect(const std::string& path, std::vector<std::string>* names,
                               std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  if (!in && in.gcount() < 4) {
    error = "failed to open workbook: the file is too short to be a workbook";
    return WorkbookFormat::Unknown;
  }
  static constexpr std::array<unsigned char, 8> kCompoundFile{0xD0, 0xCF, 0x11, 0xE0,
                                                              0xA1, 0xB1, 0x1A, 0xE1};
  if (in.gcount() == 8 && head == kCompoundFile) return WorkbookFormat::Xls;
  if (head[0] != 'P' || head[1] != 'K' || head[2] != 3 || head[3] != 4) {
    error = "failed to open workbook: not a spreadsheet (neither a zip package nor an xls file)";
    return WorkbookFormat::Unknown;
  }
  auto listed = workbook_zip_names(path);
  if (!listed) {
    error = listed.error();
    return WorkbookFormat::Unknown;
  }
  *names = std::move(*listed);
  auto has = [&](std::string_view want) {
    return std::find(names->begin(), names->end(), want) != names->end();
  };
  if (has("xl/workbook.bin")) return WorkbookFormat::Xlsb;
  if (has("xl/workbook.xml")) return WorkbookFormat::Xlsx;
  if (has("content.xml") && has("mimetype")) return WorkbookFormat::Ods;
  error = "failed to open workbook: a zip package that holds no spreadsheet";
  return WorkbookFormat::Unknown;
}

}  // namespace

WorkbookResult read_workbook(const std::string& path) {
  std::string error;
  std::vector<std::string> names;
  const WorkbookFormat format = workbook_detect(path, &names, error);
  if (format == WorkbookFormat::Unknown) return std::unexpected(error);
  if (format == WorkbookFormat::Xls) return read_xls_file(path);
  ZipPackage package(path, std::move(names));
  switch (format) {
    case WorkbookFormat::Xlsx:
      return read_xlsx_package(package);
    case WorkbookFormat::Ods:
      return read_ods_package(package);
    case WorkbookFormat::Xlsb:
      return read_xlsb_package(package);
    default:
      return std::unexpected(error);
  }
}

}  // namespace quroui::office::workbook
