// The XML spreadsheet packages, xlsx (and xlsm) and ods, read with expat.
// Debian's liborcus 0.17 was tried first: its import filters (driven
// through our own import interfaces, since its document model needs
// formula-engine headers Debian does not ship) drop what common writers
// produce (openpyxl's inline strings, error cells and absolute part names;
// in ods the columns after a merged cell's covered cells), and its SAX
// parser reads past the end of a truncated part. Element and attribute
// names are matched by their prefix as written ("table:table-cell"); the
// xlsx parts are matched without it.
#include <expat.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <set>

#include "quroui_office/workbook.h"

namespace quroui::office::workbook {
namespace {

constexpr std::uint32_t kSheetMaxRow = 1048575;
constexpr std::uint32_t kSheetMaxCol = 16383;

// An element's name split at its prefix.
struct XmlName {
  std::string_view ns, name;
};

XmlName xml_split_name(std::string_view qualified) {
  const auto colon = qualified.find(':');
  if (colon == std::string_view::npos) return {{}, qualified};
  return {qualified.substr(0, colon), qualified.substr(colon + 1)};
}

// An attribute's value, while its element is being opened.
using XmlValue = std::optional<std::string_view>;

// The attributes of the element being opened, keyed as written; read in
// place, since a sheet opens millions of elements.
class XmlAttributes {
 public:
  void take_attrs(const XML_Char** atts) { atts_ = atts; }

 protected:
  XmlValue attr(std::string_view key) const {
    for (const XML_Char** a = atts_; a && a[0] && a[1]; a += 2) {
      if (key == a[0]) return std::string_view(a[1]);
    }
    return std::nullopt;
  }
  // An attribute of this local name under any prefix (r:id, for one, is
  // bound to whatever prefix the writer chose).
  XmlValue prefixed_attr(std::string_view local) const {
    for (const XML_Char** a = atts_; a && a[0] && a[1]; a += 2) {
      const std::string_view k = a[0];
      const auto colon = k.find(':');
      if (colon != std::string_view::npos && k.substr(colon + 1) == local) {
        return std::string_view(a[1]);
      }
    }
    return std::nullopt;
  }
  void clear_attrs() { atts_ = nullptr; }
  const XML_Char** attributes() const { return atts_; }

 public:
  // Whether the rest of the part need not be read.
  bool done() const { return false; }

 private:
  const XML_Char** atts_ = nullptr;
};

// Feeds XML through `handler` (start_element, end_element, characters,
// done) piece by piece; the parser's message with its line on failure.
// Expat keeps its default guard against entity amplification and loads no
// external entity. Its callbacks are C, so nothing may be thrown through
// them: the first exception stops the parser and becomes its failure. Once
// the handler is `done` (its sheet is full) the parser stops, and the rest
// is not read.
template <class Handler>
class SaxStream {
 public:
  explicit SaxStream(Handler& handler)
      : handler_(&handler), parser_(XML_ParserCreate(nullptr), XML_ParserFree) {
    if (!parser_) return;
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(
        parser_.get(),
        [](void* data, const XML_Char* name, const XML_Char** atts) {
          auto* s = static_cast<SaxStream*>(data);
          s->guard([&] {
            s->handler_->take_attrs(atts);
            s->handler_->start_element(xml_split_name(name));
          });
        },
        [](void* data, const XML_Char* name) {
          auto* s = static_cast<SaxStream*>(data);
          s->guard([&] { s->handler_->end_element(xml_split_name(name)); });
        });
    XML_SetCharacterDataHandler(parser_.get(), [](void* data, const XML_Char* text, int len) {
      auto* s = static_cast<SaxStream*>(data);
      s->guard(
          [&] { s->handler_->characters(std::string_view(text, static_cast<std::size_t>(len))); });
    });
  }

  // The next piece of the document; `last` for its end.
  std::optional<std::string> feed(std::string_view piece, bool last) {
    if (!parser_) return "out of memory";
    if (stopped_) return failure_;
    if (piece.size() > static_cast<std::size_t>(INT_MAX)) return "the part is too large";
    const auto status =
        XML_Parse(parser_.get(), piece.data(), static_cast<int>(piece.size()), last);
    if (failure_) return failure_;
    if (stopped_) return std::nullopt;
    if (status != XML_STATUS_OK) {
      return std::string(XML_ErrorString(XML_GetErrorCode(parser_.get()))) + " at line " +
             std::to_string(XML_GetCurrentLineNumber(parser_.get()));
    }
    return std::nullopt;
  }
  // The handler is done, or the parse failed: the rest need not be fed.
  bool stopped() const { return stopped_; }

 private:
  template <class Step>
  void guard(Step&& step) {
    if (stopped_) return;
    try {
      step();
      if (handler_->done()) stop();
    } catch (const std::exception& e) {
      failure_ = e.what();
      stop();
    }
  }
  void stop() {
    stopped_ = true;
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  Handler* handler_;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser_;
  std::optional<std::string> failure_;
  bool stopped_ = false;
};

template <class Handler>
std::optional<std::string> sax_run(std::string_view xml, Handler& handler) {
  SaxStream<Handler> stream(handler);
  return stream.feed(xml, true);
}

// Parses a package entry as it inflates; a fault of the package (the
// archive, the entry's size) comes back as one.
template <class Handler>
std::optional<PartFailure> sax_stream_entry(Package& package, const std::string& name,
                                            Handler& handler) {
  SaxStream<Handler> stream(handler);
  std::optional<std::string> failure;
  auto unpacked = package.stream(name, [&](std::string_view piece) {
    failure = stream.feed(piece, false);
    return !failure && !stream.stopped();
  });
  if (unpacked) return PartFailure{std::move(*unpacked), true};
  if (!failure && !stream.stopped()) failure = stream.feed({}, true);
  if (failure) return PartFailure{std::move(*failure)};
  return std::nullopt;
}

std::optional<std::uint32_t> xml_uint(XmlValue text) {
  if (!text) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<double> xml_double(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "C3" to (row 2, column 2); nullopt when it is not a cell reference.
std::optional<std::pair<std::uint32_t, std::uint32_t>> a1_cell(std::string_view ref) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint32_t col = 0;
  std::size_t letters = 0;
  for (; i < ref.size() && letters < 4; ++i, ++letters) {
    const char ch = static_cast<char>(ref[i] & ~0x20);
    if (ch < 'A' || ch > 'Z') break;
    col = col * 26 + static_cast<std::uint32_t>(ch - 'A' + 1);
  }
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint32_t row = 0;
  std::size_t digits = 0;
  for (; i < ref.size() && digits < 8 && ref[i] >= '0' && ref[i] <= '9'; ++i, ++digits) {
    row = row * 10 + static_cast<std::uint32_t>(ref[i] - '0');
  }
  if (i != ref.size() || letters == 0 || digits == 0 || row == 0 || col - 1 > kSheetMaxCol ||
      row - 1 > kSheetMaxRow) {
    return std::nullopt;
  }
  return std::pair{row - 1, col - 1};
}

// --- package relationships ---

class RelsHandler : public XmlAttributes {
 public:
  explicit RelsHandler(std::string_view dir) : dir_(dir) {}
  void start_element(const XmlName& elem) {
    const XmlValue id = attr("Id");
    const XmlValue target = attr("Target");
    if (elem.name == "Relationship" && id && target) {
      targets[std::string(*id)] =
          target->starts_with('/') ? std::string(target->substr(1)) : dir_ + std::string(*target);
    }
    clear_attrs();
  }
  void end_element(const XmlName&) {}
  void characters(std::string_view) {}

  std::map<std::string, std::string> targets;

 private:
  std::string dir_;
};

// --- xlsx ---

class XlsxWorkbookHandler : public XmlAttributes {
 public:
  void start_element(const XmlName& elem) {
    if (elem.name == "sheet") {
      const XmlValue name = attr("name");
      const XmlValue id = prefixed_attr("id");
      sheets.push_back({std::string(name.value_or("")), std::string(id.value_or(""))});
    }
    clear_attrs();
  }
  void end_element(const XmlName&) {}
  void characters(std::string_view) {}

  std::vector<PackageSheet> sheets;
};

// Each <si> is the text of all its runs; phonetic runs (<rPh>) are left out.
class XlsxStringsHandler : public XmlAttributes {
 public:
  void start_element(const XmlName& elem) {
    clear_attrs();
    if (elem.name == "si") {
      current_.clear();
      in_item_ = true;
    } else if (elem.name == "rPh") {
      in_phonetic_ = true;
    } else if (elem.name == "t") {
      in_text_ = in_item_ && !in_phonetic_;
    }
  }
  void end_element(const XmlName& elem) {
    if (elem.name == "si") {
      strings.push_back(std::move(current_));
      current_.clear();
      in_item_ = false;
    } else if (elem.name == "rPh") {
      in_phonetic_ = false;
    } else if (elem.name == "t") {
      in_text_ = false;
    }
  }
  void characters(std::string_view text) {
    if (in_text_) current_.append(text);
  }

  std::vector<std::string> strings;

 private:
  std::string current_;
  bool in_item_ = false, in_phonetic_ = false, in_text_ = false;
};

class XlsxStylesHandler : public XmlAttributes {
 public:
  void start_element(const XmlName& elem) {
    if (elem.name == "numFmt") {
      if (auto id = xml_uint(attr("numFmtId"))) {
        const XmlValue code = attr("formatCode");
        codes_[*id] = std::string(code.value_or(""));
      }
    } else if (elem.name == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (elem.name == "xf" && in_cell_xfs_) {
      xf_formats_.push_back(xml_uint(attr("numFmtId")).value_or(0));
    }
    clear_attrs();
  }
  void end_element(const XmlName& elem) {
    if (elem.name == "cellXfs") in_cell_xfs_ = false;
  }
  void characters(std::string_view) {}

  std::vector<bool> date_xfs() const { return date_cell_formats(xf_formats_, codes_); }

 private:
  std::map<std::uint32_t, std::string> codes_;
  std::vector<std::uint32_t> xf_formats_;
  bool in_cell_xfs_ = false;
};

class XlsxSheetHandler : public XmlAttributes {
 public:
  XlsxSheetHandler(SheetModel& sheet, const std::vector<std::string>& strings,
                   const std::vector<bool>& date_xfs)
      : sheet_(sheet), strings_(strings), date_xfs_(date_xfs) {}

  bool done() const { return sheet_.full() || error.has_value(); }

  // The elements of a sheet are matched by their length first: a sheet
  // opens a handful of elements for each of its cells.
  void start_element(const XmlName& elem) {
    const std::string_view name = elem.name;
    if (name.size() == 1 && name[0] == 'c') {
      start_cell();
    } else if (name.size() == 1 && name[0] == 'v') {
      in_value_ = in_cell_;
      has_value_ |= in_cell_;
    } else if (name.size() == 1 && name[0] == 'f') {
      // A formula makes the cell part of the sheet even when no result
      // was saved with it (openpyxl saves none).
      has_formula_ |= in_cell_;
      has_value_ |= in_cell_;
    } else if (name == "row") {
      auto r = xml_uint(attr("r"));
      row_ = r && *r > 0 ? *r - 1 : next_row_;
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (name == "is") {
      in_inline_ = in_cell_;
      has_value_ |= in_cell_;
    } else if (name == "rPh") {
      in_phonetic_ = true;
    } else if (name.size() == 1 && name[0] == 't') {
      in_text_ = in_inline_ && !in_phonetic_;
    } else if (name == "mergeCell") {
      if (const XmlValue ref = attr("ref")) merge(*ref);
    }
    clear_attrs();
  }
  void end_element(const XmlName& elem) {
    const std::string_view name = elem.name;
    if (name.size() == 1 && name[0] == 'c') {
      if (in_cell_ && has_value_) store();
      in_cell_ = false;
    } else if (name.size() == 1 && name[0] == 'v') {
      in_value_ = false;
    } else if (name == "is") {
      in_inline_ = false;
    } else if (name == "rPh") {
      in_phonetic_ = false;
    } else if (name.size() == 1 && name[0] == 't') {
      in_text_ = false;
    }
  }
  void characters(std::string_view text) {
    if (in_value_) value_.append(text);
    if (in_text_) inline_.append(text);
  }

  std::optional<std::string> error;

 private:
  // The cell types of the format's t attribute ("n" when absent).
  enum class CellType { Number, Shared, Inline, Formula, Boolean, Other };

  void start_cell() {
    XmlValue ref, type, style;
    for (const XML_Char** a = attributes(); a && a[0] && a[1]; a += 2) {
      if (a[0][0] == '\0' || a[0][1] != '\0') continue;
      if (a[0][0] == 'r') ref = a[1];
      if (a[0][0] == 't') type = a[1];
      if (a[0][0] == 's') style = a[1];
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
    if (ref) at = a1_cell(*ref);
    if (at) {
      row_ = at->first;
      col_ = at->second;
    } else {
      col_ = next_col_;
    }
    next_col_ = col_ + 1;
    type_ = CellType::Number;
    if (type) {
      type_ = *type == "s"                   ? CellType::Shared
              : *type == "inlineStr"         ? CellType::Inline
              : *type == "str"               ? CellType::Formula
              : *type == "b"                 ? CellType::Boolean
              : *type == "e" || *type == "d" ? CellType::Other
                                             : CellType::Number;
      // "e" (an error code) and "d" (an ISO 8601 date) read as null.
    }
    style_ = xml_uint(style).value_or(0);
    value_.clear();
    inline_.clear();
    has_value_ = false;
    has_formula_ = false;
    in_cell_ = true;
  }

  void store() {
    if (row_ > kSheetMaxRow || col_ > kSheetMaxCol) return;
    // An empty <v> is a value that was never computed: openpyxl writes a
    // formula as <f>..</f><v></v>, with no cached result. A formula cell is
    // still a cell of the sheet, its value unknown (null), so that a column
    // of formulas keeps its place; an empty <v> alone is no cell.
    if (type_ != CellType::Inline && value_.empty()) {
      if (has_formula_) sheet_.set(row_, col_, std::monostate{});
      return;
    }
    CellValue value;
    switch (type_) {
      case CellType::Shared: {
        auto index = xml_uint(std::string_view(value_));
        if (!index || *index >= strings_.size()) {
          if (!error) error = "a cell names shared string " + value_ + ", which does not exist";
          return;
        }
        value = strings_[*index];
        break;
      }
      case CellType::Inline:
        value = std::move(inline_);
        break;
      case CellType::Formula:
        value = std::move(value_);
        break;
      case CellType::Boolean:
        value = value_ == "1" || value_ == "true";
        break;
      case CellType::Other:
        break;
      case CellType::Number:
        if (auto number = xml_double(value_)) {
          if (!(style_ < date_xfs_.size() && date_xfs_[style_])) value = *number;
        } else {
          if (!error) error = "a number cell holds '" + value_.substr(0, 40) + "'";
          return;
        }
        break;
    }
    sheet_.set(row_, col_, std::move(value));
  }
  void merge(std::string_view ref) {
    const auto colon = ref.find(':');
    auto first = a1_cell(ref.substr(0, colon));
    auto last = colon == std::string_view::npos ? first : a1_cell(ref.substr(colon + 1));
    if (!first || !last) return;
    sheet_.merges.push_back(
        {std::min(first->first, last->first), std::min(first->second, last->second),
         std::max(first->first, last->first), std::max(first->second, last->second)});
  }

  SheetModel& sheet_;
  const std::vector<std::string>& strings_;
  const std::vector<bool>& date_xfs_;
  std::uint32_t row_ = 0, col_ = 0, next_row_ = 0, next_col_ = 0, style_ = 0;
  CellType type_ = CellType::Number;
  std::string value_, inline_;
  bool in_cell_ = false, in_value_ = false, in_inline_ = false, in_text_ = false,
       in_phonetic_ = false, has_value_ = false, has_formula_ = false;
};

// --- ods ---

// table:table-row and table:table-cell with their repeat counts; the
// value types of ODF 1.2 (float, percentage, currency, boolean, string,
// date, time) and LibreOffice's calcext:value-type="error".
class OdsContentHandler : public XmlAttributes {
 public:
  void start_element(const XmlName& elem) {
    const std::string_view name = elem.name;
    if (elem.ns == "table" && name == "table") {
      if (depth_++ == 0) {
        const XmlValue title = attr("table:name");
        book.sheets.push_back(book.next_sheet(std::string(title.value_or(""))));
        row_ = 0;
      }
    } else if (depth_ == 1 && elem.ns == "table" && name == "table-row") {
      row_repeat_ = repeat(attr("table:number-rows-repeated"));
      col_ = 0;
      row_cells_.clear();
    } else if (depth_ == 1 && elem.ns == "table" &&
               (name == "table-cell" || name == "covered-table-cell")) {
      start_cell();
    } else if (in_cell_ && elem.ns == "office" && name == "annotation") {
      ++in_annotation_;
    } else if (in_cell_ && !in_annotation_ && elem.ns == "text") {
      if (name == "p") {
        if (paragraphs_++ > 0) text_.push_back('\n');
        ++in_text_;
      } else if (name == "s") {
        if (in_text_) text_.append(std::min<std::uint32_t>(repeat(attr("text:c")), 1024), ' ');
      } else if (name == "tab") {
        if (in_text_) text_.push_back('\t');
      } else if (name == "line-break") {
        if (in_text_) text_.push_back('\n');
      }
    }
    clear_attrs();
  }
  void end_element(const XmlName& elem) {
    const std::string_view name = elem.name;
    if (elem.ns == "table" && name == "table") {
      --depth_;
    } else if (depth_ == 1 && elem.ns == "table" && name == "table-row") {
      end_row();
    } else if (depth_ == 1 && elem.ns == "table" &&
               (name == "table-cell" || name == "covered-table-cell")) {
      end_cell();
    } else if (in_cell_ && elem.ns == "office" && name == "annotation") {
      --in_annotation_;
    } else if (in_cell_ && !in_annotation_ && elem.ns == "text" && name == "p") {
      --in_text_;
    }
  }
  void characters(std::string_view text) {
    if (in_cell_ && in_text_ > 0) text_.append(text);
  }

  bool done() const { return book.full(); }

  WorkbookModel book;

 private:
  static std::uint32_t repeat(const XmlValue text) {
    auto n = xml_uint(text);
    return n && *n > 0 ? *n : 1;
  }
  void start_cell() {
    in_cell_ = true;
    cell_repeat_ = repeat(attr("table:number-columns-repeated"));
    text_.clear();
    paragraphs_ = 0;
    in_text_ = 0;
    in_annotation_ = 0;
    const XmlValue type = attr("office:value-type");
    const XmlValue calc_type = attr("calcext:value-type");
    value_ = std::monostate{};
    // A formula without a saved result is still a cell, of unknown value.
    has_value_ = type.has_value() || attr("table:formula").has_value();
    text_is_value_ = false;
    if (calc_type && *calc_type == "error") return;
    if (!type) return;
    if (*type == "float" || *type == "percentage" || *type == "currency") {
      const XmlValue v = attr("office:value");
      auto number = v ? xml_double(*v) : std::nullopt;
      if (number) value_ = *number;
    } else if (*type == "boolean") {
      const XmlValue v = attr("office:boolean-value");
      value_ = v && *v == "true";
    } else if (*type == "string") {
      if (const XmlValue v = attr("office:string-value")) {
        value_ = std::string(*v);
      } else {
        text_is_value_ = true;
      }
    }
  }
  void end_cell() {
    in_cell_ = false;
    if (has_value_) {
      if (text_is_value_) value_ = text_;
      const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{col_} + cell_repeat_,
                                                        std::uint64_t{kSheetMaxCol} + 1);
      for (std::uint64_t c = col_; c < end; ++c) {
        row_cells_.emplace_back(static_cast<std::uint32_t>(c), value_);
        if (row_cells_.size() > kSheetMaxCol) break;
      }
    }
    col_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{col_} + cell_repeat_,
                                                              std::uint64_t{kSheetMaxCol} + 1));
  }
  // A repeated row repeats its cells; a repeated empty row only moves on.
  void end_row() {
    SheetModel& sheet = book.sheets.back();
    if (!row_cells_.empty()) {
      const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{row_} + row_repeat_,
                                                        std::uint64_t{kSheetMaxRow} + 1);
      // Judged before anything is repeated: a few bytes may ask for
      // billions of cells.
      sheet.admit(row_, row_cells_.front().first, static_cast<std::uint32_t>(end - 1),
                  row_cells_.back().first, (end - row_) * row_cells_.size());
      for (std::uint64_t r = row_; r < end && !sheet.full(); ++r) {
        for (const auto& [c, v] : row_cells_) sheet.set(static_cast<std::uint32_t>(r), c, v);
      }
    }
    row_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{row_} + row_repeat_,
                                                              std::uint64_t{kSheetMaxRow} + 1));
  }

  int depth_ = 0;
  std::uint32_t row_ = 0, col_ = 0, row_repeat_ = 1, cell_repeat_ = 1;
  std::vector<std::pair<std::uint32_t, CellValue>> row_cells_;
  bool in_cell_ = false, has_value_ = false, text_is_value_ = false;
  int in_text_ = 0, paragraphs_ = 0, in_annotation_ = 0;
  std::string text_;
  CellValue value_;
};

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> package_relationships(
    std::string_view xml, std::string_view dir) {
  RelsHandler handler(dir);
  if (auto error = sax_run(xml, handler)) return std::unexpected(*error);
  return std::move(handler.targets);
}

// The cells of each sheet part counted before any is parsed, by their
// value elements (<v> and <is>, one a cell that holds something; an empty
// <v></v> holds nothing): finding
// a tag is many times cheaper than parsing a cell, so a workbook far past
// the bound is refused for little more than the cost of inflating its
// first parts. A count is never above what the parse keeps (a prefixed or
// otherwise written tag is not counted, and the parse still judges every
// cell); only the sheets up to the one past the bound are counted. The
// refusal, when there is one, is a model whose last sheet is marked as
// past the bound it crosses. A sheet past the bound alone is not parsed
// either: it is answered by its error, and the others are counted on.
struct XlsxCount {
  // The workbook is past the bound: this model is the answer.
  std::optional<WorkbookModel> refused;
  // The parts of the sheets that hold too many cells alone: they are
  // answered by their error, unparsed.
  std::set<std::string> too_large;
};
XlsxCount xlsx_count_cells(Package& package, const std::vector<PackageSheet>& sheets,
                           const std::map<std::string, std::string>& rels) {
  XlsxCount result;
  WorkbookModel& book = result.refused.emplace();
  std::uint64_t before = 0;
  for (const auto& ref : sheets) {
    auto target = rels.find(ref.rel_id);
    if (target == rels.end() || !package.has(target->second)) return {};
    std::uint64_t count = 0;
    // A tag cut between two pieces is counted with the next one.
    std::string carry, text;
    const auto counted = package.stream(target->second, [&](std::string_view piece) {
      text.assign(carry);
      text.append(piece);
      std::size_t keep = text.size();
      for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        if (text.size() - at < 7) {
          keep = at;
          break;
        }
        // An empty value (<v></v>) holds nothing, and is not counted.
        const std::string_view tag = std::string_view(text).substr(at, 7);
        count += (tag.starts_with("<v>") && tag != "<v></v>") || tag.starts_with("<is>");
      }
      carry.assign(text, keep);
      return before + count <= kWorkbookCellLimit && count <= kSheetCellLimit;
    });
    // A part that does not inflate is the parse's to report.
    if (counted) return {};
    SheetModel sheet(ref.name, SheetTally{before, 0, 0});
    if (!sheet.admit(0, 0, 0, 0, count)) {
      if (sheet.too_large()) {
        result.too_large.insert(target->second);
        continue;
      }
      book.sheets.push_back(std::move(sheet));
      return result;
    }
    before += count;
    book.sheets.push_back(std::move(sheet));
  }
  result.refused.reset();
  return result;
}

WorkbookResult read_xlsx_package(Package& package) {
  const auto fail_open = [](const std::string& why) {
    return std::unexpected("failed to open workbook: " + why);
  };
  // The parts every sheet needs are held whole; the sheets are parsed as
  // they inflate.
  auto parts = read_package_parts(package, {"xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                            "xl/sharedStrings.xml", "xl/styles.xml"});
  if (!parts) return std::unexpected(parts.error());
  const std::string* book_part = package_entry(*parts, "xl/workbook.xml");
  if (!book_part) return fail_open("xl/workbook.xml is missing");
  XlsxWorkbookHandler book_handler;
  if (auto error = sax_run(*book_part, book_handler))
    return fail_open("xl/workbook.xml: " + *error);
  const std::string* rels_part = package_entry(*parts, "xl/_rels/workbook.xml.rels");
  if (!rels_part) return fail_open("xl/_rels/workbook.xml.rels is missing");
  auto rels = package_relationships(*rels_part, "xl/");
  if (!rels) return fail_open("xl/_rels/workbook.xml.rels: " + rels.error());

  std::vector<std::string> strings;
  if (const std::string* part = package_entry(*parts, "xl/sharedStrings.xml")) {
    XlsxStringsHandler handler;
    if (auto error = sax_run(*part, handler)) return fail_open("xl/sharedStrings.xml: " + *error);
    strings = std::move(handler.strings);
  }
  std::vector<bool> date_xfs;
  if (const std::string* part = package_entry(*parts, "xl/styles.xml")) {
    XlsxStylesHandler handler;
    if (auto error = sax_run(*part, handler)) return fail_open("xl/styles.xml: " + *error);
    date_xfs = handler.date_xfs();
  }
  parts->clear();
  XlsxCount counted = xlsx_count_cells(package, book_handler.sheets, *rels);
  if (counted.refused) return std::move(*counted.refused);
  return read_package_sheets(
      book_handler.sheets, *rels, package,
      [&](const std::string& entry, SheetModel& sheet) -> std::optional<PartFailure> {
        if (counted.too_large.contains(entry)) {
          sheet.admit(0, 0, 0, 0, kSheetCellLimit + 1);
          return std::nullopt;
        }
        XlsxSheetHandler handler(sheet, strings, date_xfs);
        if (auto failure = sax_stream_entry(package, entry, handler)) return failure;
        if (handler.error) return PartFailure{*handler.error};
        return std::nullopt;
      });
}

bool ods_content_encrypted(std::string_view manifest) {
  // The file entry of content.xml runs to the next file entry; one that
  // holds encryption data is encrypted. Matched without the namespace
  // prefix, which the writer chooses.
  for (std::size_t at = 0;
       (at = manifest.find("full-path=\"content.xml\"", at)) != std::string_view::npos;) {
    const std::size_t end = manifest.find("file-entry", at);
    const std::string_view entry =
        manifest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (entry.find("encryption-data") != std::string_view::npos) return true;
    at += 1;
  }
  return false;
}

WorkbookResult read_ods_package(Package& package) {
  // A document saved with a password keeps its content encrypted: say so
  // rather than fail on its bytes as XML.
  if (package.has("META-INF/manifest.xml")) {
    auto manifest = package.read("META-INF/manifest.xml");
    if (manifest && *manifest && ods_content_encrypted(**manifest)) {
      return std::unexpected(std::string("failed to open workbook: the workbook is encrypted"));
    }
  }
  OdsContentHandler handler;
  if (auto failure = sax_stream_entry(package, "content.xml", handler)) {
    if (failure->of_package) return std::unexpected(std::move(failure->why));
    return std::unexpected("failed to open workbook: content.xml: " + failure->why);
  }
  return std::move(handler.book);
}

WorkbookResult read_ods_content(std::string_view content_xml) {
  PackageEntries entries{{"content.xml", std::string(content_xml)}};
  EntriesPackage package(entries);
  return read_ods_package(package);
}

}  // namespace quroui::office::workbook
