// xlsb: the Excel binary workbook, a package of record streams. Read from
// the published format (records of a 1-2 byte type and a 1-4 byte size,
// both 7 bits a byte; texts UTF-16LE with a 32-bit length). Only the
// records that carry what the answer shows are read: the sheet list, the
// relationships naming each sheet's part, the shared strings, the number
// formats of the cell formats, and the cells. Merges are not reported for
// this format.
#include <cstring>
#include <optional>

#include "base/utf8.h"
#include "quroui_office/workbook.h"

namespace quroui::office::workbook {
namespace {

// Record types (the format's Brt* names).
enum : std::uint32_t {
  kXlsbRowHdr = 0,
  kXlsbCellBlank = 1,
  kXlsbCellRk = 2,
  kXlsbCellError = 3,
  kXlsbCellBool = 4,
  kXlsbCellReal = 5,
  kXlsbCellSt = 6,
  kXlsbCellIsst = 7,
  kXlsbFmlaString = 8,
  kXlsbFmlaNum = 9,
  kXlsbFmlaBool = 10,
  kXlsbFmlaError = 11,
  kXlsbSstItem = 19,
  kXlsbFmt = 44,
  kXlsbXf = 47,
  kXlsbBundleSh = 156,
  kXlsbBeginCellXfs = 617,
  kXlsbEndCellXfs = 618,
};

constexpr std::uint32_t kXlsbMaxRow = 1048575;
constexpr std::uint32_t kXlsbMaxCol = 16383;

struct XlsbRecord {
  std::uint32_t type = 0;
  std::string_view body;
};

class XlsbRecords {
 public:
  explicit XlsbRecords(std::string_view data) : data_(data) {}

  // The next record; nullopt at the end or on a broken stream (then
  // `error` says why).
  std::optional<XlsbRecord> next() {
    if (pos_ >= data_.size()) return std::nullopt;
    XlsbRecord rec;
    std::uint32_t type = 0;
    if (!varint(2, type) || !varint(4, size_)) return std::nullopt;
    rec.type = type;
    if (size_ > data_.size() - pos_) {
      error_ = "a record runs past the end of its part";
      return std::nullopt;
    }
    rec.body = data_.substr(pos_, size_);
    pos_ += size_;
    return rec;
  }
  const std::string& error() const { return error_; }

 private:
  bool varint(int max_bytes, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= data_.size()) {
        error_ = "a record header is cut off";
        return false;
      }
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      out |= std::uint32_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    error_ = "a record header is too long";
    return false;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint32_t size_ = 0;
  std::string error_;
};

// A little-endian cursor over one record's body.
class XlsbBody {
 public:
  explicit XlsbBody(std::string_view body) : body_(body) {}

  bool u8(std::uint8_t& v) { return take(&v, 1); }
  bool u16(std::uint16_t& v) {
    std::uint8_t b[2];
    if (!take(b, 2)) return false;
    v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint8_t b[4];
    if (!take(b, 4)) return false;
    v = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
        (std::uint32_t{b[3]} << 24);
    return true;
  }
  bool f64(double& v) {
    std::uint8_t b[8];
    if (!take(b, 8)) return false;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  // XLWideString; with `nullable`, the length 0xFFFFFFFF is the absent
  // text (read as empty).
  bool wide_string(std::string& out, bool nullable = false) {
    std::uint32_t units = 0;
    if (!u32(units)) return false;
    out.clear();
    if (nullable && units == 0xFFFFFFFFu) return true;
    if (units > (body_.size() - pos_) / 2) return false;
    const std::string_view raw = body_.substr(pos_, std::size_t{units} * 2);
    pos_ += raw.size();
    append_utf16le(out, raw);
    return true;
  }

 private:
  bool take(void* out, std::size_t n) {
    if (body_.size() - pos_ < n) return false;
    std::memcpy(out, body_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  std::string_view body_;
  std::size_t pos_ = 0;
};

std::expected<std::vector<PackageSheet>, std::string> xlsb_sheet_list(std::string_view part) {
  std::vector<PackageSheet> sheets;
  XlsbRecords records(part);
  while (auto rec = records.next()) {
    if (rec->type != kXlsbBundleSh) continue;
    XlsbBody body(rec->body);
    std::uint32_t state = 0, tab = 0;
    PackageSheet ref;
    if (!body.u32(state) || !body.u32(tab) || !body.wide_string(ref.rel_id, true) ||
        !body.wide_string(ref.name)) {
      return std::unexpected(std::string("a sheet entry of the workbook is cut off"));
    }
    sheets.push_back(std::move(ref));
  }
  if (!records.error().empty()) return std::unexpected(records.error());
  return sheets;
}

std::expected<std::vector<std::string>, std::string> xlsb_shared_strings(std::string_view part) {
  std::vector<std::string> strings;
  XlsbRecords records(part);
  while (auto rec = records.next()) {
    if (rec->type != kXlsbSstItem) continue;
    XlsbBody body(rec->body);
    std::uint8_t flags = 0;
    std::string text;
    if (!body.u8(flags) || !body.wide_string(text)) {
      return std::unexpected(std::string("a shared string is cut off"));
    }
    strings.push_back(std::move(text));
  }
  if (!records.error().empty()) return std::unexpected(records.error());
  return strings;
}

// For each cell format, whether its number format shows a date.
std::expected<std::vector<bool>, std::string> xlsb_date_formats(std::string_view part) {
  std::map<std::uint32_t, std::string> codes;
  std::vector<std::uint32_t> xf_formats;
  bool in_cell_xfs = false;
  XlsbRecords records(part);
  while (auto rec = records.next()) {
    XlsbBody body(rec->body);
    if (rec->type == kXlsbFmt) {
      std::uint16_t id = 0;
      std::string code;
      if (!body.u16(id) || !body.wide_string(code)) {
        return std::unexpected(std::string("a number format is cut off"));
      }
      codes[id] = std::move(code);
    } else if (rec->type == kXlsbBeginCellXfs) {
      in_cell_xfs = true;
    } else if (rec->type == kXlsbEndCellXfs) {
      in_cell_xfs = false;
    } else if (rec->type == kXlsbXf && in_cell_xfs) {
      std::uint16_t parent = 0, format = 0;
      if (!body.u16(parent) || !body.u16(format)) {
        return std::unexpected(std::string("a cell format is cut off"));
      }
      xf_formats.push_back(format);
    }
  }
  if (!records.error().empty()) return std::unexpected(records.error());
  return date_cell_formats(xf_formats, codes);
}

std::optional<std::string> xlsb_read_sheet(std::string_view part,
                                           const std::vector<std::string>& strings,
                                           const std::vector<bool>& date_xfs, SheetModel& sheet) {
  std::optional<std::uint32_t> row;
  XlsbRecords records(part);
  while (auto rec = records.next()) {
    XlsbBody body(rec->body);
    if (rec->type == kXlsbRowHdr) {
      std::uint32_t rw = 0;
      if (!body.u32(rw)) return "a row header is cut off";
      if (rw > kXlsbMaxRow) return "row " + std::to_string(rw) + " is outside the sheet";
      row = rw;
      continue;
    }
    if (rec->type < kXlsbCellBlank || rec->type > kXlsbFmlaError || rec->type == kXlsbCellBlank) {
      continue;
    }
    std::uint32_t col = 0, style = 0;
    if (!body.u32(col) || !body.u32(style)) return "a cell record is cut off";
    if (!row) return "a cell comes before any row";
    if (col > kXlsbMaxCol) return "column " + std::to_string(col) + " is outside the sheet";
    const std::uint32_t xf = style & 0xFFFFFFu;
    const bool dated = xf < date_xfs.size() && date_xfs[xf];
    CellValue value;
    switch (rec->type) {
      case kXlsbCellRk: {
        std::uint32_t rk = 0;
        if (!body.u32(rk)) return "a number cell is cut off";
        value = rk_number(rk);
        break;
      }
      case kXlsbCellReal:
      case kXlsbFmlaNum: {
        double d = 0;
        if (!body.f64(d)) return "a number cell is cut off";
        value = d;
        break;
      }
      case kXlsbCellBool:
      case kXlsbFmlaBool: {
        std::uint8_t b = 0;
        if (!body.u8(b)) return "a boolean cell is cut off";
        value = b != 0;
        break;
      }
      case kXlsbCellError:
      case kXlsbFmlaError:
        break;
      case kXlsbCellSt:
      case kXlsbFmlaString: {
        std::string text;
        if (!body.wide_string(text)) return "a text cell is cut off";
        value = std::move(text);
        break;
      }
      case kXlsbCellIsst: {
        std::uint32_t index = 0;
        if (!body.u32(index)) return "a text cell is cut off";
        if (index >= strings.size()) {
          return "a text cell names shared string " + std::to_string(index) +
                 ", which does not exist";
        }
        value = strings[index];
        break;
      }
      default:
        break;
    }
    if (dated &&
        (std::holds_alternative<double>(value) || std::holds_alternative<std::int64_t>(value))) {
      value = std::monostate{};
    }
    sheet.set(*row, col, std::move(value));
    if (sheet.full()) break;
  }
  if (!records.error().empty()) return records.error();
  return std::nullopt;
}

}  // namespace

WorkbookResult read_xlsb_package(Package& package) {
  const auto fail_open = [](const std::string& why) {
    return std::unexpected("failed to open workbook: " + why);
  };
  auto parts = read_package_parts(package, {"xl/workbook.bin", "xl/_rels/workbook.bin.rels",
                                            "xl/sharedStrings.bin", "xl/styles.bin"});
  if (!parts) return std::unexpected(parts.error());
  const std::string* book_part = package_entry(*parts, "xl/workbook.bin");
  if (!book_part) return fail_open("xl/workbook.bin is missing");
  auto sheets = xlsb_sheet_list(*book_part);
  if (!sheets) return fail_open("xl/workbook.bin: " + sheets.error());
  const std::string* rels_part = package_entry(*parts, "xl/_rels/workbook.bin.rels");
  if (!rels_part) return fail_open("xl/_rels/workbook.bin.rels is missing");
  auto rels = package_relationships(*rels_part, "xl/");
  if (!rels) return fail_open("xl/_rels/workbook.bin.rels: " + rels.error());
  std::vector<std::string> strings;
  if (const std::string* part = package_entry(*parts, "xl/sharedStrings.bin")) {
    auto read = xlsb_shared_strings(*part);
    if (!read) return fail_open("xl/sharedStrings.bin: " + read.error());
    strings = std::move(*read);
  }
  std::vector<bool> date_xfs;
  if (const std::string* part = package_entry(*parts, "xl/styles.bin")) {
    auto read = xlsb_date_formats(*part);
    if (!read) return fail_open("xl/styles.bin: " + read.error());
    date_xfs = std::move(*read);
  }
  parts->clear();
  // A sheet's records are read from its whole part, one sheet at a time.
  return read_package_sheets(
      *sheets, *rels, package,
      [&](const std::string& entry, SheetModel& sheet) -> std::optional<PartFailure> {
        auto part = package.read(entry);
        if (!part) return PartFailure{part.error(), true};
        if (auto error = xlsb_read_sheet(part->value_or(std::string()), strings, date_xfs, sheet)) {
          return PartFailure{*error};
        }
        return std::nullopt;
      });
}

}  // namespace quroui::office::workbook
