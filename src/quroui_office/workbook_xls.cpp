// Excel 97-2003 workbooks: the BIFF8 records of the "Workbook" stream of a
// compound file, read from the published formats ([MS-CFB] for the
// container, [MS-XLS] for the records). libfreexl was used first; it reads
// no formula results, no booleans and no error cells, and it allocates the
// whole cell table a sheet declares before anything can be checked.
//
// The stream is read where it lies in the file, a window at a time, so a
// large file costs its cells, not its size. Only what the answer shows is
// read: the sheet list (BoundSheet8), the shared strings (SST), the number
// formats of the cell formats (Format, XF), and the cells: numbers (Number,
// RK, MulRk), texts (LabelSst, Label, RString), booleans and errors
// (BoolErr) and the cached result of every formula (Formula, with the
// String record that carries a text result). Blank cells hold nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/utf8.h"
#include "quroui_office/workbook.h"

namespace quroui::office::workbook {
namespace {

using ReadAt = std::function<bool(std::uint64_t, char*, std::size_t)>;

std::uint16_t xls_u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) |
                                    (static_cast<std::uint8_t>(p[1]) << 8));
}
std::uint32_t xls_u32(const char* p) {
  return std::uint32_t{xls_u16(p)} | (std::uint32_t{xls_u16(p + 2)} << 16);
}

// --- the compound file ---

constexpr std::uint32_t kCfbEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kCfbMiniCutoff = 4096;
constexpr std::uint32_t kCfbMiniSector = 64;

// One stream of the compound file: its sectors in the file, or, for a
// stream under the mini cutoff, its bytes.
class CfbStream {
 public:
  CfbStream() = default;
  CfbStream(const ReadAt* read_at, std::uint32_t sector_size, std::vector<std::uint32_t> sectors,
            std::uint64_t size)
      : read_at_(read_at), sector_size_(sector_size), sectors_(std::move(sectors)), size_(size) {}
  explicit CfbStream(std::string bytes) : small_(std::move(bytes)), size_(small_.size()) {}

  std::uint64_t size() const { return size_; }
  // Copies [pos, pos + n) of the stream; false when that is past its end
  // or the file cannot give it.
  bool read(std::uint64_t pos, char* out, std::size_t n) const {
    if (pos > size_ || n > size_ - pos) return false;
    if (!read_at_) {
      std::memcpy(out, small_.data() + pos, n);
      return true;
    }
    while (n > 0) {
      std::size_t index = static_cast<std::size_t>(pos / sector_size_);
      const std::uint64_t within = pos % sector_size_;
      // Sectors that follow each other in the file are read at once.
      std::uint64_t run = sector_size_ - within;
      while (run < n && index + 1 < sectors_.size() && sectors_[index + 1] == sectors_[index] + 1) {
        ++index;
        run += sector_size_;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(run, n));
      const std::uint64_t first = sectors_[static_cast<std::size_t>(pos / sector_size_)];
      if (!(*read_at_)((first + 1) * sector_size_ + within, out, take)) return false;
      pos += take;
      out += take;
      n -= take;
    }
    return true;
  }

 private:
  const ReadAt* read_at_ = nullptr;
  std::uint32_t sector_size_ = 512;
  std::vector<std::uint32_t> sectors_;
  std::string small_;
  std::uint64_t size_ = 0;
};

class CompoundFile {
 public:
  // Reads the header, the sector allocation table and the directory.
  std::optional<std::string> open(std::uint64_t file_size, const ReadAt& read_at) {
    read_at_ = &read_at;
    char header[512];
    if (file_size < sizeof header || !read_at(0, header, sizeof header)) {
      return "the file is too short for its header";
    }
    static constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(header, kSignature, sizeof kSignature) != 0) {
      return "not a compound file";
    }
    const std::uint16_t shift = xls_u16(header + 0x1E);
    if (xls_u16(header + 0x1C) != 0xFFFE || (shift != 9 && shift != 12) ||
        xls_u16(header + 0x20) != 6) {
      return "the compound file's header is broken";
    }
    sector_size_ = 1u << shift;
    // Sector n starts at (n + 1) sectors: no chain can be longer than this.
    sector_count_ = file_size / sector_size_;
    major_version_ = xls_u16(header + 0x1A);
    const std::uint32_t fat_sectors = xls_u32(header + 0x2C);
    const std::uint32_t first_dir = xls_u32(header + 0x30);
    first_mini_fat_ = xls_u32(header + 0x3C);
    if (fat_sectors > sector_count_) return "the compound file's header is broken";

    // The locations of the allocation table's sectors: 109 in the header,
    // the rest in a chain of their own.
    std::vector<std::uint32_t> fat_places;
    for (std::uint32_t i = 0; i < 109 && fat_places.size() < fat_sectors; ++i) {
      fat_places.push_back(xls_u32(header + 0x4C + 4 * i));
    }
    std::uint32_t difat = xls_u32(header + 0x44);
    std::vector<char> sector(sector_size_);
    for (std::uint64_t hops = 0; fat_places.size() < fat_sectors; ++hops) {
      if (hops > sector_count_ || !read_sector(difat, sector.data())) {
        return "the compound file's sector table is cut off";
      }
      const std::uint32_t per = sector_size_ / 4 - 1;
      for (std::uint32_t i = 0; i < per && fat_places.size() < fat_sectors; ++i) {
        fat_places.push_back(xls_u32(sector.data() + 4 * i));
      }
      difat = xls_u32(sector.data() + 4 * per);
    }
    fat_.reserve(std::size_t{fat_sectors} * (sector_size_ / 4));
    for (std::uint32_t place : fat_places) {
      if (!read_sector(place, sector.data())) return "the compound file's sector table is cut off";
      for (std::uint32_t i = 0; i < sector_size_ / 4; ++i) {
        fat_.push_back(xls_u32(sector.data() + 4 * i));
      }
    }

    auto dir_chain = chain(first_dir, std::nullopt);
    if (!dir_chain) return dir_chain.error();
    directory_.resize(dir_chain->size() * sector_size_);
    CfbStream dir(read_at_, sector_size_, std::move(*dir_chain), directory_.size());
    if (!dir.read(0, directory_.data(), directory_.size())) {
      return "the compound file's directory is cut off";
    }
    if (entries() == 0 || directory_[66] != 5) return "the compound file has no root entry";
    return std::nullopt;
  }

  // The stream of that name (ASCII letters in any case) in the root
  // storage; nullopt when there is none.
  std::expected<std::optional<CfbStream>, std::string> root_stream(std::string_view name) const {
    // The root's children form a tree through their siblings; a broken
    // file may make it a loop, so no entry is visited twice.
    std::vector<bool> seen(entries());
    std::vector<std::uint32_t> todo{entry_u32(0, 76)};
    while (!todo.empty()) {
      const std::uint32_t at = todo.back();
      todo.pop_back();
      if (at >= entries() || seen[at]) continue;
      seen[at] = true;
      todo.push_back(entry_u32(at, 68));
      todo.push_back(entry_u32(at, 72));
      if (entry(at)[66] != 2 || !entry_named(at, name)) continue;
      std::uint64_t size = entry_u32(at, 120);
      // Version 3 files keep only 32 bits of the size; some writers leave
      // garbage in the other 32.
      if (major_version_ != 3) size |= std::uint64_t{entry_u32(at, 124)} << 32;
      auto stream = open_stream(entry_u32(at, 116), size);
      if (!stream) return std::unexpected(stream.error());
      return std::optional<CfbStream>(std::move(*stream));
    }
    return std::nullopt;
  }

 private:
  std::size_t entries() const { return directory_.size() / 128; }
  const char* entry(std::uint32_t at) const { return directory_.data() + std::size_t{at} * 128; }
  std::uint32_t entry_u32(std::uint32_t at, std::size_t offset) const {
    return xls_u32(entry(at) + offset);
  }
  bool entry_named(std::uint32_t at, std::string_view name) const {
    const std::uint16_t bytes = xls_u16(entry(at) + 64);
    if (bytes != (name.size() + 1) * 2) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::uint16_t unit = xls_u16(entry(at) + 2 * i);
      if (unit > 0x7F || (static_cast<char>(unit) | 0x20) != (name[i] | 0x20)) return false;
    }
    return true;
  }
  bool read_sector(std::uint32_t sector, char* out) const {
    return sector < sector_count_ &&
           (*read_at_)((std::uint64_t{sector} + 1) * sector_size_, out, sector_size_);
  }

  // The sectors of a chain from `start` through `table`, as many as `size`
  // bytes need (to its end when no size is given).
  static std::expected<std::vector<std::uint32_t>, std::string> follow(
      const std::vector<std::uint32_t>& table, std::uint32_t start,
      std::optional<std::uint64_t> sectors) {
    std::vector<std::uint32_t> out;
    std::uint32_t at = start;
    while (sectors ? out.size() < *sectors : at != kCfbEndOfChain) {
      if (at >= table.size() || out.size() >= table.size()) {
        return std::unexpected(std::string("a stream's sector chain is broken"));
      }
      out.push_back(at);
      at = table[at];
    }
    return out;
  }
  std::expected<std::vector<std::uint32_t>, std::string> chain(
      std::uint32_t start, std::optional<std::uint64_t> size) const {
    std::optional<std::uint64_t> sectors;
    if (size) sectors = (*size + sector_size_ - 1) / sector_size_;
    return follow(fat_, start, sectors);
  }

  std::expected<CfbStream, std::string> open_stream(std::uint32_t start, std::uint64_t size) const {
    if (size >= kCfbMiniCutoff) {
      auto sectors = chain(start, size);
      if (!sectors) return std::unexpected(sectors.error());
      return CfbStream(read_at_, sector_size_, std::move(*sectors), size);
    }
    // A small stream lives in the mini stream (the root entry's data), in
    // sectors of 64 bytes chained by the mini allocation table.
    auto mini_fat_sectors = chain(first_mini_fat_, std::nullopt);
    if (!mini_fat_sectors) return std::unexpected(mini_fat_sectors.error());
    std::vector<char> raw(mini_fat_sectors->size() * sector_size_);
    CfbStream mini_fat_stream(read_at_, sector_size_, std::move(*mini_fat_sectors), raw.size());
    if (!mini_fat_stream.read(0, raw.data(), raw.size())) {
      return std::unexpected(std::string("the compound file's mini sector table is cut off"));
    }
    std::vector<std::uint32_t> mini_fat(raw.size() / 4);
    for (std::size_t i = 0; i < mini_fat.size(); ++i) mini_fat[i] = xls_u32(raw.data() + 4 * i);
    auto root_sectors = chain(entry_u32(0, 116), entry_u32(0, 120));
    if (!root_sectors) return std::unexpected(root_sectors.error());
    CfbStream mini_stream(read_at_, sector_size_, std::move(*root_sectors), entry_u32(0, 120));
    auto minis = follow(mini_fat, start, (size + kCfbMiniSector - 1) / kCfbMiniSector);
    if (!minis) return std::unexpected(minis.error());
    std::string bytes(minis->size() * kCfbMiniSector, '\0');
    for (std::size_t i = 0; i < minis->size(); ++i) {
      if (!mini_stream.read(std::uint64_t{(*minis)[i]} * kCfbMiniSector,
                            bytes.data() + i * kCfbMiniSector, kCfbMiniSector)) {
        return std::unexpected(std::string("a small stream is cut off"));
      }
    }
    bytes.resize(static_cast<std::size_t>(size));
    return CfbStream(std::move(bytes));
  }

  const ReadAt* read_at_ = nullptr;
  std::uint32_t sector_size_ = 512;
  std::uint64_t sector_count_ = 0;
  std::uint16_t major_version_ = 3;
  std::uint32_t first_mini_fat_ = kCfbEndOfChain;
  std::vector<std::uint32_t> fat_;
  std::vector<char> directory_;
};

// --- BIFF8 records ---

enum : std::uint16_t {
  kBiffFormula = 0x0006,
  kBiffEof = 0x000A,
  kBiffFilePass = 0x002F,
  kBiffContinue = 0x003C,
  kBiffBoundSheet = 0x0085,
  kBiffMulRk = 0x00BD,
  kBiffRString = 0x00D6,
  kBiffXf = 0x00E0,
  kBiffSst = 0x00FC,
  kBiffLabelSst = 0x00FD,
  kBiffNumber = 0x0203,
  kBiffLabel = 0x0204,
  kBiffBoolErr = 0x0205,
  kBiffString = 0x0207,
  kBiffRk = 0x027E,
  kBiffFormat = 0x041E,
  kBiffBof = 0x0809,
};

// A record with the bodies of the Continue records after it; `breaks` are
// where each of those begins in `body`.
struct BiffRecord {
  std::uint16_t type = 0;
  std::string body;
  std::vector<std::size_t> breaks;
};

// The records of the stream from a position, read through a window so that
// one read of the file serves many small records.
class BiffRecords {
 public:
  BiffRecords(const CfbStream& stream, std::uint64_t pos) : stream_(stream), pos_(pos) {}

  // The next record with its continuations; nullopt at the stream's end or
  // on a broken record (then `error` says why).
  std::optional<BiffRecord> next() {
    BiffRecord rec;
    std::uint16_t length = 0;
    if (!header(rec.type, length)) return std::nullopt;
    if (!append(rec.body, length)) return std::nullopt;
    std::uint16_t type = 0;
    while (peek_type(type) && type == kBiffContinue) {
      header(type, length);
      rec.breaks.push_back(rec.body.size());
      if (rec.body.size() + length > kWorkbookJsonLimit) {
        error_ = "a record is too large";
        return std::nullopt;
      }
      if (!append(rec.body, length)) return std::nullopt;
    }
    return rec;
  }
  const std::string& error() const { return error_; }

 private:
  bool bytes(char* out, std::size_t n) {
    if (pos_ < window_at_ || pos_ + n > window_at_ + window_.size()) {
      const std::uint64_t left = stream_.size() - std::min(pos_, stream_.size());
      if (n > left) {
        error_ = "a record runs past the end of the stream";
        return false;
      }
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kWindow)));
      if (window_.size() < n) window_.resize(n);
      if (!stream_.read(pos_, window_.data(), window_.size())) {
        error_ = "the stream cannot be read";
        return false;
      }
      window_at_ = pos_;
    }
    std::memcpy(out, window_.data() + (pos_ - window_at_), n);
    pos_ += n;
    return true;
  }
  bool header(std::uint16_t& type, std::uint16_t& length) {
    if (pos_ >= stream_.size()) return false;
    char h[4];
    if (!bytes(h, 4)) return false;
    type = xls_u16(h);
    length = xls_u16(h + 2);
    return true;
  }
  bool peek_type(std::uint16_t& type) {
    if (pos_ + 4 > stream_.size()) return false;
    char h[2];
    const std::uint64_t at = pos_;
    if (!bytes(h, 2)) return false;
    pos_ = at;
    type = xls_u16(h);
    return true;
  }
  bool append(std::string& body, std::uint16_t length) {
    const std::size_t at = body.size();
    body.resize(at + length);
    return bytes(body.data() + at, length);
  }

  static constexpr std::uint64_t kWindow = 65536;
  const CfbStream& stream_;
  std::uint64_t pos_;
  std::string window_;
  std::uint64_t window_at_ = 0;
  std::string error_;
};

// A little-endian cursor over a record's body; the characters of a text
// that a Continue record splits go on there after one byte that says how
// they are stored.
class BiffBody {
 public:
  explicit BiffBody(const BiffRecord& rec) : rec_(rec) {}

  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(rec_.body[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = xls_u16(rec_.body.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = xls_u32(rec_.body.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool f64(double& v) {
    if (left() < 8) return false;
    const std::uint64_t bits = std::uint64_t{xls_u32(rec_.body.data() + pos_)} |
                               (std::uint64_t{xls_u32(rec_.body.data() + pos_ + 4)} << 32);
    std::memcpy(&v, &bits, sizeof v);
    pos_ += 8;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (left() < n) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // A text's characters: one byte each (the low byte of a UTF-16 unit) or
  // two (UTF-16LE), as `wide` says until a Continue says otherwise.
  bool chars(std::size_t count, bool wide, std::string& out) {
    while (count > 0) {
      auto next = std::lower_bound(rec_.breaks.begin(), rec_.breaks.end(), pos_);
      if (next != rec_.breaks.end() && *next == pos_) {
        std::uint8_t flags = 0;
        if (!u8(flags)) return false;
        wide = (flags & 1) != 0;
        ++next;
      }
      const std::size_t end = next == rec_.breaks.end() ? rec_.body.size() : *next;
      const std::size_t unit = wide ? 2 : 1;
      const std::size_t take = std::min(count, (end - pos_) / unit);
      if (take == 0) return false;
      const std::string_view raw(rec_.body.data() + pos_, take * unit);
      if (wide) {
        append_utf16le(out, raw);
      } else {
        for (char c : raw) base::utf8_append(out, static_cast<std::uint8_t>(c));
      }
      pos_ += raw.size();
      count -= take;
    }
    return true;
  }
  // XLUnicodeString (a 16-bit count) or ShortXLUnicodeString (8-bit).
  bool text(std::string& out, bool short_count = false) {
    std::uint16_t count = 0;
    std::uint8_t count8 = 0, flags = 0;
    if (short_count ? !u8(count8) : !u16(count)) return false;
    if (short_count) count = count8;
    if (!u8(flags)) return false;
    out.clear();
    return chars(count, (flags & 1) != 0, out);
  }
  // XLUnicodeRichExtendedString: a text with formatting runs and phonetic
  // data, both skipped.
  bool rich_text(std::string& out) {
    std::uint16_t count = 0, runs = 0;
    std::uint8_t flags = 0;
    std::uint32_t ext = 0;
    if (!u16(count) || !u8(flags)) return false;
    if ((flags & 0x08) != 0 && !u16(runs)) return false;
    if ((flags & 0x04) != 0 && !u32(ext)) return false;
    out.clear();
    return chars(count, (flags & 1) != 0, out) && skip(std::uint64_t{runs} * 4) && skip(ext);
  }

 private:
  std::size_t left() const { return rec_.body.size() - pos_; }

  const BiffRecord& rec_;
  std::size_t pos_ = 0;
};

struct XlsSheetRef {
  std::string name;
  std::uint32_t pos = 0;
};

// What the workbook globals give every sheet.
struct XlsGlobals {
  std::vector<XlsSheetRef> sheets;
  std::vector<std::string> strings;
  std::vector<bool> date_xfs;
};

std::expected<XlsGlobals, std::string> xls_globals(const CfbStream& stream) {
  XlsGlobals globals;
  BiffRecords records(stream, 0);
  auto bof = records.next();
  if (!bof || bof->type != kBiffBof || bof->body.size() < 4) {
    return std::unexpected(std::string("the workbook stream does not begin with its BOF record"));
  }
  if (xls_u16(bof->body.data()) != 0x0600) {
    return std::unexpected(std::string("not a BIFF8 workbook (Excel 97 or later)"));
  }
  std::map<std::uint32_t, std::string> codes;
  std::vector<std::uint32_t> xf_formats;
  while (auto rec = records.next()) {
    BiffBody body(*rec);
    if (rec->type == kBiffEof) break;
    switch (rec->type) {
      case kBiffFilePass:
        return std::unexpected(std::string("the workbook is encrypted"));
      case kBiffBoundSheet: {
        XlsSheetRef ref;
        std::uint8_t state = 0, type = 0;
        if (!body.u32(ref.pos) || !body.u8(state) || !body.u8(type) || !body.text(ref.name, true)) {
          return std::unexpected(std::string("a sheet entry of the workbook is cut off"));
        }
        // Worksheets only: charts, macro sheets and modules hold no cells.
        if (type == 0) globals.sheets.push_back(std::move(ref));
        break;
      }
      case kBiffSst: {
        std::uint32_t total = 0, unique = 0;
        if (!body.u32(total) || !body.u32(unique)) {
          return std::unexpected(std::string("the shared strings are cut off"));
        }
        // A text takes at least three bytes: the count is not trusted further.
        globals.strings.reserve(std::min<std::size_t>(unique, rec->body.size() / 3));
        for (std::uint32_t i = 0; i < unique; ++i) {
          std::string text;
          if (!body.rich_text(text)) {
            return std::unexpected(std::string("a shared string is cut off"));
          }
          globals.strings.push_back(std::move(text));
        }
        break;
      }
      case kBiffFormat: {
        std::uint16_t id = 0;
        std::string code;
        if (!body.u16(id) || !body.text(code)) {
          return std::unexpected(std::string("a number format is cut off"));
        }
        codes[id] = std::move(code);
        break;
      }
      case kBiffXf: {
        std::uint16_t font = 0, format = 0;
        if (!body.u16(font) || !body.u16(format)) {
          return std::unexpected(std::string("a cell format is cut off"));
        }
        xf_formats.push_back(format);
        break;
      }
      default:
        break;
    }
  }
  if (!records.error().empty()) return std::unexpected(records.error());
  globals.date_xfs = date_cell_formats(xf_formats, codes);
  return globals;
}

// The cells of the worksheet whose BOF record is at `pos`.
std::optional<std::string> xls_read_sheet(const CfbStream& stream, std::uint32_t pos,
                                          const XlsGlobals& globals, SheetModel& sheet) {
  BiffRecords records(stream, pos);
  auto bof = records.next();
  if (!bof || bof->type != kBiffBof) return "the sheet does not begin with its BOF record";
  const auto number = [&](std::uint16_t xf, CellValue value) -> CellValue {
    if (xf < globals.date_xfs.size() && globals.date_xfs[xf]) return std::monostate{};
    return value;
  };
  // A formula whose result is a text: the String record after it holds it.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> text_result;
  while (!sheet.full()) {
    auto rec = records.next();
    if (!rec || rec->type == kBiffEof) break;
    BiffBody body(*rec);
    if (rec->type == kBiffString) {
      if (!text_result) continue;
      std::string text;
      if (!body.text(text)) return "a formula's text result is cut off";
      sheet.set(text_result->first, text_result->second, std::move(text));
      text_result.reset();
      continue;
    }
    if (rec->type == kBiffMulRk) {
      std::uint16_t row = 0, first = 0;
      if (!body.u16(row) || !body.u16(first) || rec->body.size() < 6) {
        return "a number cell is cut off";
      }
      const std::size_t count = (rec->body.size() - 6) / 6;
      for (std::size_t i = 0; i < count && !sheet.full(); ++i) {
        std::uint16_t xf = 0;
        std::uint32_t rk = 0;
        body.u16(xf);
        body.u32(rk);
        sheet.set(row, static_cast<std::uint32_t>(first + i), number(xf, rk_number(rk)));
      }
      continue;
    }
    const bool cell = rec->type == kBiffNumber || rec->type == kBiffRk ||
                      rec->type == kBiffLabelSst || rec->type == kBiffLabel ||
                      rec->type == kBiffRString || rec->type == kBiffBoolErr ||
                      rec->type == kBiffFormula;
    if (!cell) continue;
    std::uint16_t row = 0, col = 0, xf = 0;
    if (!body.u16(row) || !body.u16(col) || !body.u16(xf)) return "a cell record is cut off";
    if (text_result) {
      return "the text result of the formula at row " + std::to_string(text_result->first + 1) +
             ", column " + std::to_string(text_result->second + 1) + " is missing";
    }
    CellValue value;
    switch (rec->type) {
      case kBiffNumber: {
        double d = 0;
        if (!body.f64(d)) return "a number cell is cut off";
        value = number(xf, d);
        break;
      }
      case kBiffRk: {
        std::uint32_t rk = 0;
        if (!body.u32(rk)) return "a number cell is cut off";
        value = number(xf, rk_number(rk));
        break;
      }
      case kBiffLabelSst: {
        std::uint32_t index = 0;
        if (!body.u32(index)) return "a text cell is cut off";
        if (index >= globals.strings.size()) {
          return "a text cell names shared string " + std::to_string(index) +
                 ", which does not exist";
        }
        value = globals.strings[index];
        break;
      }
      case kBiffLabel:
      case kBiffRString: {
        std::string text;
        if (!body.text(text)) return "a text cell is cut off";
        value = std::move(text);
        break;
      }
      case kBiffBoolErr: {
        std::uint8_t v = 0, is_error = 0;
        if (!body.u8(v) || !body.u8(is_error)) return "a boolean cell is cut off";
        // An error value reads as null, as it does in every format.
        if (is_error == 0) value = v != 0;
        break;
      }
      case kBiffFormula: {
        // The cached result: a number, or, under the marker 0xFFFF in its
        // last two bytes, a text (in the String record that follows), a
        // boolean, an error or an empty text, as the first byte says.
        std::uint32_t low = 0, high = 0;
        if (!body.u32(low) || !body.u32(high)) return "a formula cell is cut off";
        const std::uint32_t kind = low & 0xFF;
        if ((high >> 16) != 0xFFFF) {
          const std::uint64_t bits = (std::uint64_t{high} << 32) | low;
          double d = 0;
          std::memcpy(&d, &bits, sizeof d);
          value = number(xf, d);
        } else if (kind == 0) {
          text_result.emplace(row, col);
          continue;
        } else if (kind == 1) {
          value = ((low >> 16) & 0xFF) != 0;
        } else if (kind == 3) {
          value = std::string();
        }
        break;
      }
      default:
        break;
    }
    sheet.set(row, col, std::move(value));
  }
  if (!records.error().empty()) return records.error();
  if (text_result && !sheet.full()) {
    return "the text result of the formula at row " + std::to_string(text_result->first + 1) +
           ", column " + std::to_string(text_result->second + 1) + " is missing";
  }
  return std::nullopt;
}

}  // namespace

WorkbookResult read_xls(std::uint64_t size, const ReadAt& read_at) {
  const auto fail_open = [](const std::string& why) {
    return std::unexpected("failed to open workbook: not a readable Excel 97-2003 file: " + why);
  };
  CompoundFile file;
  if (auto error = file.open(size, read_at)) return fail_open(*error);
  auto stream = file.root_stream("Workbook");
  if (!stream) return fail_open(stream.error());
  if (!*stream) {
    auto older = file.root_stream("Book");
    if (older && *older) return fail_open("an Excel 5.0/95 workbook, which is not read");
    return fail_open("the compound file holds no workbook stream");
  }
  auto globals = xls_globals(**stream);
  if (!globals) return fail_open(globals.error());
  WorkbookModel book;
  for (const auto& ref : globals->sheets) {
    SheetModel sheet = book.next_sheet(ref.name);
    if (auto error = xls_read_sheet(**stream, ref.pos, *globals, sheet)) {
      return std::unexpected("failed to read sheet '" + ref.name + "': " + *error);
    }
    book.sheets.push_back(std::move(sheet));
    if (book.full()) break;
  }
  return book;
}

WorkbookResult read_xls_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("failed to open workbook: " + std::string(std::strerror(errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected("failed to open workbook: " + std::string(std::strerror(errno)));
  }
  const ReadAt read_at = [fd](std::uint64_t offset, char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  return read_xls(static_cast<std::uint64_t>(st.st_size), read_at);
}

}  // namespace quroui::office::workbook
