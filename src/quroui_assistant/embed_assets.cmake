# Writes a C++ source holding every built-in assistant asset, byte for byte,
# as a raw string literal with its path relative to BASE. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DBASE=<dir> -DINPUTS=<a;b;...> -P embed_assets.cmake
set(delimiter "quroui_asset")
set(body "")
set(index 0)
foreach(input IN LISTS INPUTS)
  file(READ "${input}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} contains the raw-string delimiter )${delimiter}\"")
  endif()
  file(RELATIVE_PATH name "${BASE}" "${input}")
  string(APPEND body "    {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Generated from src/quroui_assistant/assets by embed_assets.cmake. Do not edit.
#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace quroui::assistant::detail {

namespace {
const std::array<std::pair<std::string_view, std::string_view>, ${index}> kEmbeddedAssistantAssets = {{
${body}}};
}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> embedded_assistant_assets() {
  return kEmbeddedAssistantAssets;
}

}  // namespace quroui::assistant::detail
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
