// The record parts of an xlsb package: the first byte picks the part the
// rest becomes (0 the workbook, 1 the shared strings, 2 the styles, 3 the
// first sheet, 4 the relationships), the others are a small valid book.
//
// Properties: a broken part is an error, never a crash; a book that reads
// has its sheets in the listed order, and its answer either is written
// with rows of one width each or fails as too large.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "fuzz/office_workbook_check.h"
#include "quroui_office/workbook.h"

namespace {

using quroui::office::workbook::PackageEntries;

std::string xlsb_fuzz_varint(std::uint32_t v, int max_bytes) {
  std::string out;
  for (int i = 0; i < max_bytes; ++i) {
    const auto byte = static_cast<char>(v & 0x7F);
    v >>= 7;
    if (v == 0) {
      out.push_back(byte);
      return out;
    }
    out.push_back(static_cast<char>(byte | 0x80));
  }
  return out;
}

std::string xlsb_fuzz_u32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string xlsb_fuzz_record(std::uint32_t type, const std::string& body) {
  return xlsb_fuzz_varint(type, 2) + xlsb_fuzz_varint(static_cast<std::uint32_t>(body.size()), 4) +
         body;
}

std::string xlsb_fuzz_wide(const std::string& ascii) {
  std::string out = xlsb_fuzz_u32(static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

PackageEntries xlsb_fuzz_book() {
  PackageEntries entries;
  entries["xl/workbook.bin"] = xlsb_fuzz_record(
      156, xlsb_fuzz_u32(0) + xlsb_fuzz_u32(1) + xlsb_fuzz_wide("rId1") + xlsb_fuzz_wide("S"));
  entries["xl/_rels/workbook.bin.rels"] =
      R"(<?xml version="1.0"?><Relationships><Relationship Id="rId1" Target="worksheets/sheet1.bin"/></Relationships>)";
  entries["xl/sharedStrings.bin"] =
      xlsb_fuzz_record(19, std::string(1, '\0') + xlsb_fuzz_wide("x"));
  entries["xl/styles.bin"] =
      xlsb_fuzz_record(44, std::string("\xa4\x00", 2) + xlsb_fuzz_wide("yyyy")) +
      xlsb_fuzz_record(617, xlsb_fuzz_u32(1)) +
      xlsb_fuzz_record(47, std::string("\x00\x00\xa4\x00", 4) + std::string(12, '\0')) +
      xlsb_fuzz_record(618, "");
  entries["xl/worksheets/sheet1.bin"] =
      xlsb_fuzz_record(0, xlsb_fuzz_u32(1) + std::string(13, '\0')) +
      xlsb_fuzz_record(7, xlsb_fuzz_u32(2) + xlsb_fuzz_u32(0) + xlsb_fuzz_u32(0));
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kParts[] = {"xl/workbook.bin", "xl/sharedStrings.bin", "xl/styles.bin",
                                       "xl/worksheets/sheet1.bin", "xl/_rels/workbook.bin.rels"};
  PackageEntries entries = xlsb_fuzz_book();
  entries[kParts[data[0] % 5]] = std::string(fuzz::as_text(data + 1, size - 1));
  fuzz::check_workbook(quroui::office::workbook::read_xlsb_entries(entries));
  return 0;
}
