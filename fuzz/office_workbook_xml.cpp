// The XML parts of the spreadsheet packages: the first byte picks the part
// the rest becomes (0 the xlsx workbook, 1 its shared strings, 2 its
// styles, 3 its first sheet, 4 its relationships, 5 an ods content.xml);
// the other xlsx parts are a small valid book.
//
// Properties: a broken part is an error, never a crash; a book that reads
// is written with rows of one width each, or fails as too large.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "fuzz/office_workbook_check.h"
#include "quroui_office/workbook.h"

namespace {

using quroui::office::workbook::PackageEntries;

PackageEntries workbook_xml_fuzz_book() {
  PackageEntries entries;
  entries["xl/workbook.xml"] =
      R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
  entries["xl/_rels/workbook.xml.rels"] =
      R"(<Relationships><Relationship Id="rId1" Target="/xl/worksheets/sheet1.xml"/></Relationships>)";
  entries["xl/sharedStrings.xml"] = R"(<sst><si><t>a</t></si><si><r><t>b</t></r></si></sst>)";
  entries["xl/styles.xml"] =
      R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="d/m"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>)";
  entries["xl/worksheets/sheet1.xml"] =
      R"(<worksheet><sheetData><row r="2"><c r="B2" t="s"><v>1</v></c><c s="1"><v>4</v></c><c><f>1+2</f><v></v></c><c t="str"><f>"a"</f><v/></c></row></sheetData><mergeCells><mergeCell ref="B2:C2"/></mergeCells></worksheet>)";
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string part(fuzz::as_text(data + 1, size - 1));
  const unsigned pick = data[0] % 7;
  if (pick == 5) {
    fuzz::check_workbook(quroui::office::workbook::read_ods_content(part));
    return 0;
  }
  if (pick == 6) {
    // The part as an ods package's manifest: encrypted or read as content.
    PackageEntries ods{{"META-INF/manifest.xml", part},
                       {"content.xml", "<office:document-content/>"}};
    quroui::office::workbook::EntriesPackage package(ods);
    auto read = quroui::office::workbook::read_ods_package(package);
    const bool said_encrypted =
        !read && read.error() == "failed to open workbook: the workbook is encrypted";
    fuzz::require(said_encrypted == quroui::office::workbook::ods_content_encrypted(part),
                  "an ods package is called encrypted exactly when its manifest marks it so");
    return 0;
  }
  static const char* const kParts[] = {"xl/workbook.xml", "xl/sharedStrings.xml", "xl/styles.xml",
                                       "xl/worksheets/sheet1.xml", "xl/_rels/workbook.xml.rels"};
  PackageEntries entries = workbook_xml_fuzz_book();
  entries[kParts[pick]] = part;
  fuzz::check_workbook(quroui::office::workbook::read_xlsx_entries(entries));
  return 0;
}
