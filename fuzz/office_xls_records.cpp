// The xls reader: the first byte picks what the rest becomes (0 a whole
// file, 1 the workbook stream of a compound file, 2 the records of the
// one sheet of a small valid workbook stream).
//
// Properties: a broken file is an error, never a crash; a book that reads
// is written with rows of one width each, or fails as too large.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "fuzz/office_workbook_check.h"
#include "quroui_office/workbook.h"
#include "tests/support/biff_workbook.h"

namespace {

namespace testkit = quroui::testkit;

// Globals with one shared string and one sheet whose records follow them.
std::string xls_fuzz_stream(std::string_view sheet_records) {
  auto globals = [](std::uint32_t at) {
    return testkit::biff_record(0x0809,
                                std::string("\x00\x06\x05\x00", 4) + std::string(12, '\0')) +
           testkit::biff_record(
               0x00FC, testkit::biff_u32(1) + testkit::biff_u32(1) + testkit::biff_text("x")) +
           testkit::biff_record(0x0085, testkit::biff_u32(at) + std::string("\0\0\x01\0S", 5)) +
           testkit::biff_record(0x000A, "");
  };
  return globals(static_cast<std::uint32_t>(globals(0).size())) +
         testkit::biff_record(0x0809, std::string("\x00\x06\x10\x00", 4) + std::string(12, '\0')) +
         std::string(sheet_records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  std::string file;
  switch (data[0] % 3) {
    case 0:
      file = rest;
      break;
    case 1:
      file = testkit::compound_file(std::string(rest));
      break;
    default:
      file = testkit::compound_file(xls_fuzz_stream(rest));
      break;
  }
  auto book = quroui::office::workbook::read_xls(file.size(),
                                                 [&](std::uint64_t at, char* out, std::size_t n) {
                                                   if (at > file.size() || n > file.size() - at)
                                                     return false;
                                                   std::memcpy(out, file.data() + at, n);
                                                   return true;
                                                 });
  fuzz::check_workbook(book);
  return 0;
}
