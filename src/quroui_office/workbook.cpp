#include "quroui_office/workbook.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>

namespace quroui::office::workbook {

void SheetModel::set(std::uint32_t row, std::uint32_t col, CellValue value) {
  // Past a limit the sheet fails anyway: keep no more of a hostile file.
  if (full()) return;
  if (const auto* text = std::get_if<std::string>(&value)) text_bytes_ += text->size();
  const std::uint64_t key = (std::uint64_t{row} << 32) | col;
  if (!cells_.empty() && key <= cells_.back().first) sorted_ = false;
  cells_.emplace_back(key, std::move(value));
  min_row_ = std::min(min_row_, row);
  min_col_ = std::min(min_col_, col);
  max_row_ = std::max(max_row_, row);
  max_col_ = std::max(max_col_, col);
}

const std::vector<std::pair<std::uint64_t, CellValue>>& SheetModel::cells() const {
  if (!sorted_) {
    // Stable: of the values one cell was given, the last one stays.
    std::stable_sort(cells_.begin(), cells_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint64_t, CellValue>> unique;
    unique.reserve(cells_.size());
    for (auto& cell : cells_) {
      if (!unique.empty() && unique.back().first == cell.first) {
        unique.back().second = std::move(cell.second);
      } else {
        unique.push_back(std::move(cell));
      }
    }
    cells_ = std::move(unique);
    sorted_ = true;
  }
  return cells_;
}

const CellValue* SheetModel::find(std::uint32_t row, std::uint32_t col) const {
  const std::uint64_t key = (std::uint64_t{row} << 32) | col;
  const auto& all = cells();
  auto it = std::lower_bound(all.begin(), all.end(), key,
                             [](const auto& cell, std::uint64_t k) { return cell.first < k; });
  return it == all.end() || it->first != key ? nullptr : &it->second;
}

CellRange SheetModel::used_range() const { return {min_row_, min_col_, max_row_, max_col_}; }

namespace {

std::uint64_t sheet_rectangle_bound(std::uint64_t first_row, std::uint64_t first_col,
                                    std::uint64_t last_row, std::uint64_t last_col) {
  // Both spans are below 2^32, so neither product overflows 64 bits.
  return (last_row - first_row + 1) * ((last_col - first_col + 1) * 5 + 2);
}

std::uint64_t sheet_rectangle_cells(std::uint64_t first_row, std::uint64_t first_col,
                                    std::uint64_t last_row, std::uint64_t last_col) {
  return (last_row - first_row + 1) * (last_col - first_col + 1);
}

}  // namespace

std::uint64_t SheetModel::json_lower_bound() const {
  if (cells_.empty()) return 0;
  return sheet_rectangle_bound(min_row_, min_col_, max_row_, max_col_) + text_bytes_;
}

std::uint64_t SheetModel::range_cells() const {
  if (cells_.empty()) return 0;
  return sheet_rectangle_cells(min_row_, min_col_, max_row_, max_col_);
}

bool SheetModel::fits(std::uint32_t first_row, std::uint32_t first_col, std::uint32_t last_row,
                      std::uint32_t last_col, std::uint64_t cells) const {
  if (cells_.size() + cells > kSheetCellLimit) return false;
  const bool none = cells_.empty();
  const std::uint64_t r0 = none ? first_row : std::min(min_row_, first_row);
  const std::uint64_t c0 = none ? first_col : std::min(min_col_, first_col);
  const std::uint64_t r1 = none ? last_row : std::max(max_row_, last_row);
  const std::uint64_t c1 = none ? last_col : std::max(max_col_, last_col);
  return sheet_rectangle_cells(r0, c0, r1, c1) <= kSheetCellLimit &&
         sheet_rectangle_bound(r0, c0, r1, c1) + text_bytes_ <= kWorkbookJsonLimit;
}

bool SheetModel::too_large() const {
  return too_large_ || cells_.size() > kSheetCellLimit || range_cells() > kSheetCellLimit ||
         json_lower_bound() > kWorkbookJsonLimit;
}

namespace {

std::string workbook_sheet_too_large(const std::string& name) {
  return "sheet '" + name + "' is too large: its used range would take more than " +
         std::to_string(kWorkbookJsonLimit) + " bytes of JSON or it holds more than " +
         std::to_string(kSheetCellLimit) + " cells";
}

base::Json workbook_cell_json(const CellValue& value) {
  struct Visit {
    base::Json operator()(std::monostate) const { return nullptr; }
    base::Json operator()(bool b) const { return b; }
    base::Json operator()(std::int64_t i) const { return i; }
    base::Json operator()(double d) const {
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    base::Json operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visit{}, value);
}

base::Json workbook_coord_json(std::uint32_t row, std::uint32_t col) {
  return base::Json{{"r", row}, {"c", col}};
}

}  // namespace

std::expected<base::Json, std::string> workbook_json(const WorkbookModel& book) {
  // Every limit is checked before any of the answer is built.
  std::uint64_t total = 0;
  std::uint64_t total_cells = 0;
  for (const auto& sheet : book.sheets) {
    if (sheet.too_large()) return std::unexpected(workbook_sheet_too_large(sheet.name()));
    total += sheet.json_lower_bound();
    total_cells += sheet.range_cells();
    if (total > kWorkbookJsonLimit || total_cells > kSheetCellLimit) {
      return std::unexpected("workbook is too large: its sheets would take more than " +
                             std::to_string(kWorkbookJsonLimit) +
                             " bytes of JSON or span more than " + std::to_string(kSheetCellLimit) +
                             " cells");
    }
  }
  base::Json sheets = base::Json::array();
  for (const auto& sheet : book.sheets) {
    base::Json rows = base::Json::array();
    if (!sheet.empty()) {
      const CellRange used = sheet.used_range();
      auto next = sheet.cells().begin();
      for (std::uint64_t r = used.first_row; r <= used.last_row; ++r) {
        base::Json row = base::Json::array();
        for (std::uint64_t c = used.first_col; c <= used.last_col; ++c) {
          const std::uint64_t key = (r << 32) | c;
          if (next != sheet.cells().end() && next->first == key) {
            row.push_back(workbook_cell_json(next->second));
            ++next;
          } else {
            row.push_back(nullptr);
          }
        }
        rows.push_back(std::move(row));
      }
    }
    base::Json entry{{"name", sheet.name()}, {"data", std::move(rows)}};
    if (!sheet.merges.empty()) {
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

WorkbookResult read_package_sheets(
    const std::vector<PackageSheet>& sheets, const std::map<std::string, std::string>& rels,
    const PackageEntries& entries,
    const std::function<std::optional<std::string>(std::string_view, SheetModel&)>& read_part) {
  WorkbookModel book;
  for (const auto& ref : sheets) {
    const auto fail_sheet = [&](const std::string& why) {
      return std::unexpected("failed to read sheet '" + ref.name + "': " + why);
    };
    auto target = rels.find(ref.rel_id);
    if (target == rels.end()) return fail_sheet("no part is named for it");
    auto part = entries.find(target->second);
    if (part == entries.end()) return fail_sheet("its part " + target->second + " is missing");
    SheetModel sheet(ref.name);
    if (auto error = read_part(part->second, sheet)) return fail_sheet(*error);
    book.sheets.push_back(std::move(sheet));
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
// until it gives an error; `visit` may read the entry's data from `a`.
template <class Visit>
std::optional<std::string> workbook_walk_zip(const std::string& path, Visit visit) {
  std::string error;
  auto a = workbook_open_zip(path, error);
  if (!a) return "failed to open workbook: " + error;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    if (rc < ARCHIVE_WARN) {
      return std::string("failed to open workbook: ") +
             (archive_error_string(a.get()) ? archive_error_string(a.get()) : "broken archive");
    }
    const char* name = archive_entry_pathname(entry);
    if (auto failed = visit(std::string(name ? name : ""), entry, a.get())) return failed;
  }
}

// The package's entry names; an entry whose declared size is past the
// limit is refused before anything is inflated.
std::expected<std::vector<std::string>, std::string> workbook_zip_names(const std::string& path) {
  std::vector<std::string> names;
  auto failed = workbook_walk_zip(
      path,
      [&](std::string name, struct archive_entry* entry,
          struct archive*) -> std::optional<std::string> {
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

// The entries of a package that `wanted` picks, each inflated at most to
// the limit whatever its header claims.
template <class Wanted>
std::expected<PackageEntries, std::string> workbook_package_entries(const std::string& path,
                                                                    Wanted wanted) {
  PackageEntries entries;
  std::array<char, 65536> chunk{};
  auto failed = workbook_walk_zip(
      path,
      [&](std::string name, struct archive_entry*,
          struct archive* a) -> std::optional<std::string> {
        if (!wanted(name)) return std::nullopt;
        std::string data;
        for (;;) {
          const la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
          if (n == 0) break;
          if (n < 0) {
            return "failed to open workbook: " + name + ": " +
                   (archive_error_string(a) ? archive_error_string(a) : "cannot inflate");
          }
          if (data.size() + static_cast<std::size_t>(n) > kWorkbookJsonLimit) {
            return workbook_entry_too_large(name);
          }
          data.append(chunk.data(), static_cast<std::size_t>(n));
        }
        entries.emplace(std::move(name), std::move(data));
        return std::nullopt;
      });
  if (failed) return std::unexpected(*failed);
  return entries;
}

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
  switch (workbook_detect(path, &names, error)) {
    case WorkbookFormat::Xls:
      return read_xls_file(path);
    case WorkbookFormat::Xlsx: {
      // The workbook, its relationships, strings, styles and sheets.
      auto entries = workbook_package_entries(path, [](const std::string& name) {
        return name.starts_with("xl/") && (name.ends_with(".xml") || name.ends_with(".rels")) &&
               !name.starts_with("xl/theme/") && !name.starts_with("xl/drawings/");
      });
      if (!entries) return std::unexpected(entries.error());
      return read_xlsx_entries(*entries);
    }
    case WorkbookFormat::Ods: {
      auto entries = workbook_package_entries(
          path, [](const std::string& name) { return name == "content.xml"; });
      if (!entries) return std::unexpected(entries.error());
      return read_ods_content((*entries)["content.xml"]);
    }
    case WorkbookFormat::Xlsb: {
      auto entries = workbook_package_entries(path, [](const std::string& name) {
        return name.starts_with("xl/") && (name.ends_with(".bin") || name.ends_with(".rels"));
      });
      if (!entries) return std::unexpected(entries.error());
      return read_xlsb_entries(*entries);
    }
    case WorkbookFormat::Unknown:
      break;
  }
  return std::unexpected(error);
}

}  // namespace quroui::office::workbook
