// Excel 97-2003 workbooks through libfreexl. It types date, date-time and
// time cells itself (they read as null here); booleans and error values it
// does not keep apart from numbers and empty cells, so an xls boolean
// arrives as the integer 0 or 1 and an error cell as null.
#include <freexl.h>

#include <memory>

#include "quroui_office/workbook.h"

namespace quroui::office::workbook {
namespace {

std::string freexl_error_text(int rc) {
  switch (rc) {
    case FREEXL_FILE_NOT_FOUND:
      return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "insufficient memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_BIFF_INVALID_BOF:
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_CFBF_INVALID_SIGNATURE:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY:
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
      return "not a readable Excel 97-2003 file (error " + std::to_string(rc) + ")";
    case FREEXL_CRAFTED_FILE:
      return "a severely corrupted file";
    default:
      return "freexl error " + std::to_string(rc);
  }
}

struct FreexlCloser {
  void operator()(const void* handle) const { freexl_close(handle); }
};

}  // namespace

WorkbookResult read_xls_file(const std::string& path) {
  const void* raw = nullptr;
  const int opened = freexl_open(path.c_str(), &raw);
  std::unique_ptr<const void, FreexlCloser> handle(raw);
  if (opened != FREEXL_OK) {
    return std::unexpected("failed to open workbook: " + freexl_error_text(opened));
  }
  unsigned int count = 0;
  if (int rc = freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    return std::unexpected("failed to open workbook: " + freexl_error_text(rc));
  }
  WorkbookModel book;
  for (unsigned int i = 0; i < count; ++i) {
    const char* name = nullptr;
    if (int rc = freexl_get_worksheet_name(raw, static_cast<unsigned short>(i), &name);
        rc != FREEXL_OK) {
      return std::unexpected("failed to open workbook: " + freexl_error_text(rc));
    }
    SheetModel sheet(name ? name : "");
    auto sheet_error = [&](int rc) {
      return "failed to read sheet '" + sheet.name() + "': " + freexl_error_text(rc);
    };
    if (int rc = freexl_select_active_worksheet(raw, static_cast<unsigned short>(i));
        rc != FREEXL_OK) {
      return std::unexpected(sheet_error(rc));
    }
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (int rc = freexl_worksheet_dimensions(raw, &rows, &cols); rc != FREEXL_OK) {
      return std::unexpected(sheet_error(rc));
    }
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue cell{};
        if (int rc = freexl_get_cell_value(raw, r, c, &cell); rc != FREEXL_OK) {
          return std::unexpected(sheet_error(rc));
        }
        switch (cell.type) {
          case FREEXL_CELL_INT:
            sheet.set(r, c, std::int64_t{cell.value.int_value});
            break;
          case FREEXL_CELL_DOUBLE:
            sheet.set(r, c, cell.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            sheet.set(r, c, std::string(cell.value.text_value ? cell.value.text_value : ""));
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            sheet.set(r, c, std::monostate{});
            break;
          default:
            break;
        }
      }
    }
    book.sheets.push_back(std::move(sheet));
  }
  return book;
}

}  // namespace quroui::office::workbook
