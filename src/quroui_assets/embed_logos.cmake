# Writes a C++ source holding every logo file byte for byte, keyed by its
# path below the logos directory. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DROOT=<logos dir> -DINPUTS=<a;b;...> -P embed_logos.cmake
set(arrays "")
set(entries "")
set(index 0)
list(SORT INPUTS)
foreach(input IN LISTS INPUTS)
  file(RELATIVE_PATH key "${ROOT}" "${input}")
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char kLogo${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${key}\", {kLogo${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Generated from src/quroui_assets/logos/ by embed_logos.cmake. Do not edit.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace quroui::assets::detail {

namespace {
${arrays}}  // namespace

struct EmbeddedLogo {
  std::string_view key;
  std::span<const unsigned char> bytes;
};

// Sorted by key.
extern const EmbeddedLogo kEmbeddedLogos[];
extern const std::size_t kEmbeddedLogoCount;
const EmbeddedLogo kEmbeddedLogos[] = {
${entries}};
const std::size_t kEmbeddedLogoCount = ${index};

}  // namespace quroui::assets::detail
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
