# Writes a C++ source holding each built-in skill file, byte for byte, as a
# raw string literal with its path relative to ROOT. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DROOT=<dir> -DINPUTS=<a;b;...> -P embed_builtin_skills.cmake
set(delimiter "quroui_skill")
set(body "")
set(index 0)
foreach(input IN LISTS INPUTS)
  file(READ "${input}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} contains the raw-string delimiter )${delimiter}\"")
  endif()
  file(RELATIVE_PATH relative "${ROOT}" "${input}")
  string(APPEND body "    {\"${relative}\", R\"${delimiter}(${text})${delimiter}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Generated from src/quroui_extension/builtin_skills/ by embed_builtin_skills.cmake. Do not edit.
#include <array>

#include \"quroui_extension/startup_materialize.h\"

namespace quroui::extension {
namespace {

constexpr std::array<EmbeddedFile, ${index}> kBuiltinSkillFiles = {{
${body}}};

}  // namespace

std::span<const EmbeddedFile> embedded_builtin_skills() { return kBuiltinSkillFiles; }

}  // namespace quroui::extension
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
