// Excel 97-2003 files assembled from BIFF8 records, for the xls reader's
// tests and fuzz target: `biff_record` writes one record, and
// `compound_file` wraps a workbook stream into the smallest compound file
// that holds it (512-byte sectors, one sector of the allocation table, the
// stream padded past the mini-stream cutoff, so at most 63 KiB of stream).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace quroui::testkit {

inline std::string biff_u16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string biff_u32(std::uint32_t v) { return biff_u16(v & 0xFFFF) + biff_u16(v >> 16); }

inline std::string biff_record(std::uint16_t type, std::string_view body) {
  return biff_u16(type) + biff_u16(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// An XLUnicodeString of Latin-1 text, stored one byte a character.
inline std::string biff_text(std::string_view latin1) {
  return biff_u16(static_cast<std::uint32_t>(latin1.size())) + std::string(1, '\0') +
         std::string(latin1);
}

// The cell header of a cell record: row, column, cell format.
inline std::string biff_cell(std::uint32_t row, std::uint32_t col, std::uint32_t xf = 0) {
  return biff_u16(row) + biff_u16(col) + biff_u16(xf);
}

inline std::string compound_file(std::string stream) {
  constexpr std::size_t kSector = 512;
  constexpr std::size_t kMaxSectors = 126;  // one FAT sector less its own and the directory's
  stream.resize(std::min(std::max<std::size_t>(stream.size(), 4096), kMaxSectors * kSector));
  const std::size_t size = stream.size();
  const std::size_t sectors = (size + kSector - 1) / kSector;
  stream.resize(sectors * kSector, '\0');

  std::string header(kSector, '\0');
  const std::string signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  header.replace(0, 8, signature);
  auto put = [](std::string& at, std::size_t offset, const std::string& bytes) {
    at.replace(offset, bytes.size(), bytes);
  };
  put(header, 0x18, biff_u16(0x3E));
  put(header, 0x1A, biff_u16(3));
  put(header, 0x1C, biff_u16(0xFFFE));
  put(header, 0x1E, biff_u16(9));
  put(header, 0x20, biff_u16(6));
  put(header, 0x2C, biff_u32(1));  // one FAT sector, sector 0
  put(header, 0x30, biff_u32(1));  // the directory in sector 1
  put(header, 0x38, biff_u32(4096));
  put(header, 0x3C, biff_u32(0xFFFFFFFE));
  put(header, 0x44, biff_u32(0xFFFFFFFE));
  put(header, 0x4C, biff_u32(0));
  for (std::size_t i = 1; i < 109; ++i) put(header, 0x4C + 4 * i, biff_u32(0xFFFFFFFF));

  std::string fat;
  fat += biff_u32(0xFFFFFFFD) + biff_u32(0xFFFFFFFE);
  for (std::size_t i = 0; i < sectors; ++i) {
    fat += biff_u32(i + 1 == sectors ? 0xFFFFFFFE : static_cast<std::uint32_t>(i + 3));
  }
  while (fat.size() < kSector) fat += biff_u32(0xFFFFFFFF);

  auto entry = [&](std::u16string_view name, std::uint8_t type, std::uint32_t child,
                   std::uint32_t start, std::uint32_t bytes) {
    std::string e(128, '\0');
    for (std::size_t i = 0; i < name.size(); ++i) put(e, 2 * i, biff_u16(name[i]));
    put(e, 64, biff_u16(static_cast<std::uint32_t>((name.size() + 1) * 2)));
    e[66] = static_cast<char>(type);
    e[67] = 1;
    put(e, 68, biff_u32(0xFFFFFFFF));
    put(e, 72, biff_u32(0xFFFFFFFF));
    put(e, 76, biff_u32(child));
    put(e, 116, biff_u32(start));
    put(e, 120, biff_u32(bytes));
    return e;
  };
  std::string directory = entry(u"Root Entry", 5, 1, 0xFFFFFFFE, 0) +
                          entry(u"Workbook", 2, 0xFFFFFFFF, 2, static_cast<std::uint32_t>(size));
  directory.resize(kSector, '\0');
  return header + fat + directory + stream;
}

}  // namespace quroui::testkit
