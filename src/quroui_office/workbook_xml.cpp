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

// The attributes of the element being opened, keyed as written.
class XmlAttributes {
 public:
  void take_attrs(const XML_Char** atts) {
    attrs_.clear();
    for (; atts && atts[0] && atts[1]; atts += 2) attrs_.emplace_back(atts[0], atts[1]);
  }

 protected:
  const std::string* attr(std::string_view key) const {
    for (const auto& [k, v] : attrs_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // An attribute of this local name under any prefix (r:id, for one, is
  // bound to whatever prefix the writer chose).
  const std::string* prefixed_attr(std::string_view local) const {
    for (const auto& [k, v] : attrs_) {
      const auto colon = k.find(':');
      if (colon != std::string::npos && std::string_view(k).substr(colon + 1) == local) return &v;
    }
    return nullptr;
  }
  void clear_attrs() { attrs_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> attrs_;
};

// Feeds `xml` through `handler` (start_element, end_element, characters);
// the parser's message with its line on failure. Expat keeps its default
// guard against entity amplification and loads no external entity.
// One parse: expat's callbacks are C, so nothing may be thrown through
// them; the first exception stops the parser and becomes its failure.
template <class Handler>
struct XmlRun {
  Handler* handler;
  XML_Parser parser;
  std::optional<std::string> failure;
  template <class Step>
  void guard(Step&& step) {
    if (failure) return;
    try {
      step();
    } catch (const std::exception& e) {
      failure = e.what();
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

template <class Handler>
std::optional<std::string> sax_run(std::string_view xml, Handler& handler) {
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) return "the part is too large";
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                 XML_ParserFree);
  if (!parser) return "out of memory";
  using Run = XmlRun<Handler>;
  Run run{&handler, parser.get(), std::nullopt};
  XML_SetUserData(parser.get(), &run);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char** atts) {
        auto* r = static_cast<Run*>(data);
        r->guard([&] {
          r->handler->take_attrs(atts);
          r->handler->start_element(xml_split_name(name));
        });
      },
      [](void* data, const XML_Char* name) {
        auto* r = static_cast<Run*>(data);
        r->guard([&] { r->handler->end_element(xml_split_name(name)); });
      });
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int len) {
    auto* r = static_cast<Run*>(data);
    r->guard(
        [&] { r->handler->characters(std::string_view(text, static_cast<std::size_t>(len))); });
  });
  const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (run.failure) return run.failure;
  if (status != XML_STATUS_OK) {
    return std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
           std::to_string(XML_GetCurrentLineNumber(parser.get()));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> xml_uint(const std::string* text) {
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
    const std::string* id = attr("Id");
    const std::string* target = attr("Target");
    if (elem.name == "Relationship" && id && target) {
      targets[*id] = target->starts_with('/') ? target->substr(1) : dir_ + *target;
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
      const std::string* name = attr("name");
      const std::string* id = prefixed_attr("id");
      sheets.push_back({name ? *name : std::string(), id ? *id : std::string()});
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
        const std::string* code = attr("formatCode");
        codes_[*id] = code ? *code : std::string();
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

  void start_element(const XmlName& elem) {
    if (elem.name == "row") {
      auto r = xml_uint(attr("r"));
      row_ = r && *r > 0 ? *r - 1 : next_row_;
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (elem.name == "c") {
      std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
      if (const std::string* ref = attr("r")) at = a1_cell(*ref);
      if (at) {
        row_ = at->first;
        col_ = at->second;
      } else {
        col_ = next_col_;
      }
      next_col_ = col_ + 1;
      const std::string* type = attr("t");
      type_ = type ? *type : std::string("n");
      style_ = xml_uint(attr("s")).value_or(0);
      value_.clear();
      inline_.clear();
      has_value_ = false;
      in_cell_ = true;
    } else if (elem.name == "v" && in_cell_) {
      in_value_ = true;
      has_value_ = true;
    } else if (elem.name == "is" && in_cell_) {
      in_inline_ = true;
      has_value_ = true;
    } else if (elem.name == "rPh") {
      in_phonetic_ = true;
    } else if (elem.name == "t" && in_inline_ && !in_phonetic_) {
      in_text_ = true;
    } else if (elem.name == "mergeCell") {
      if (const std::string* ref = attr("ref")) merge(*ref);
    }
    clear_attrs();
  }
  void end_element(const XmlName& elem) {
    if (elem.name == "c" && in_cell_) {
      in_cell_ = false;
      if (has_value_) store();
    } else if (elem.name == "v") {
      in_value_ = false;
    } else if (elem.name == "is") {
      in_inline_ = false;
    } else if (elem.name == "rPh") {
      in_phonetic_ = false;
    } else if (elem.name == "t") {
      in_text_ = false;
    }
  }
  void characters(std::string_view text) {
    if (in_value_) value_.append(text);
    if (in_text_) inline_.append(text);
  }

  std::optional<std::string> error;

 private:
  void store() {
    if (row_ > kSheetMaxRow || col_ > kSheetMaxCol) return;
    CellValue value;
    if (type_ == "s") {
      auto index = xml_uint(&value_);
      if (!index || *index >= strings_.size()) {
        if (!error) error = "a cell names shared string " + value_ + ", which does not exist";
        return;
      }
      value = strings_[*index];
    } else if (type_ == "inlineStr") {
      value = std::move(inline_);
    } else if (type_ == "str") {
      value = std::move(value_);
    } else if (type_ == "b") {
      value = value_ == "1" || value_ == "true";
    } else if (type_ == "e" || type_ == "d") {
      // An error code, or an ISO 8601 date.
    } else if (auto number = xml_double(value_)) {
      if (!(style_ < date_xfs_.size() && date_xfs_[style_])) value = *number;
    } else {
      if (!error) error = "a number cell holds '" + value_.substr(0, 40) + "'";
      return;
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
  std::string type_, value_, inline_;
  bool in_cell_ = false, in_value_ = false, in_inline_ = false, in_text_ = false,
       in_phonetic_ = false, has_value_ = false;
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
        const std::string* title = attr("table:name");
        book.sheets.emplace_back(title ? *title : std::string());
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

  WorkbookModel book;

 private:
  static std::uint32_t repeat(const std::string* text) {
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
    const std::string* type = attr("office:value-type");
    const std::string* calc_type = attr("calcext:value-type");
    value_ = std::monostate{};
    has_value_ = type != nullptr;
    text_is_value_ = false;
    if (calc_type && *calc_type == "error") return;
    if (!type) return;
    if (*type == "float" || *type == "percentage" || *type == "currency") {
      const std::string* v = attr("office:value");
      auto number = v ? xml_double(*v) : std::nullopt;
      if (number) value_ = *number;
    } else if (*type == "boolean") {
      const std::string* v = attr("office:boolean-value");
      value_ = v && *v == "true";
    } else if (*type == "string") {
      if (const std::string* v = attr("office:string-value")) {
        value_ = *v;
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
      if (!sheet.fits(row_, row_cells_.front().first, static_cast<std::uint32_t>(end - 1),
                      row_cells_.back().first, (end - row_) * row_cells_.size())) {
        sheet.mark_too_large();
      }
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

WorkbookResult read_xlsx_entries(const PackageEntries& entries) {
  const auto fail_open = [](const std::string& why) {
    return std::unexpected("failed to open workbook: " + why);
  };
  const std::string* book_part = package_entry(entries, "xl/workbook.xml");
  if (!book_part) return fail_open("xl/workbook.xml is missing");
  XlsxWorkbookHandler book_handler;
  if (auto error = sax_run(*book_part, book_handler))
    return fail_open("xl/workbook.xml: " + *error);
  const std::string* rels_part = package_entry(entries, "xl/_rels/workbook.xml.rels");
  if (!rels_part) return fail_open("xl/_rels/workbook.xml.rels is missing");
  auto rels = package_relationships(*rels_part, "xl/");
  if (!rels) return fail_open("xl/_rels/workbook.xml.rels: " + rels.error());

  std::vector<std::string> strings;
  if (const std::string* part = package_entry(entries, "xl/sharedStrings.xml")) {
    XlsxStringsHandler handler;
    if (auto error = sax_run(*part, handler)) return fail_open("xl/sharedStrings.xml: " + *error);
    strings = std::move(handler.strings);
  }
  std::vector<bool> date_xfs;
  if (const std::string* part = package_entry(entries, "xl/styles.xml")) {
    XlsxStylesHandler handler;
    if (auto error = sax_run(*part, handler)) return fail_open("xl/styles.xml: " + *error);
    date_xfs = handler.date_xfs();
  }
  return read_package_sheets(
      book_handler.sheets, *rels, entries,
      [&](std::string_view part, SheetModel& sheet) -> std::optional<std::string> {
        XlsxSheetHandler handler(sheet, strings, date_xfs);
        if (auto error = sax_run(part, handler)) return error;
        return handler.error;
      });
}

WorkbookResult read_ods_content(std::string_view content_xml) {
  OdsContentHandler handler;
  if (auto error = sax_run(content_xml, handler)) {
    return std::unexpected("failed to open workbook: content.xml: " + *error);
  }
  return std::move(handler.book);
}

}  // namespace quroui::office::workbook
