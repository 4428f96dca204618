# Writes a C++ source holding the text of each migration file, byte for byte,
# as a raw string literal. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<a.sql;b.sql;...> -P embed_migrations.cmake
set(delimiter "quroui_sql")
set(body "")
set(index 0)
foreach(input IN LISTS INPUTS)
  file(READ "${input}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} contains the raw-string delimiter )${delimiter}\"")
  endif()
  get_filename_component(name "${input}" NAME)
  string(APPEND body "    // ${name}\n    R\"${delimiter}(${text})${delimiter}\",\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Generated from src/quroui_db/migrations/*.sql by embed_migrations.cmake. Do not edit.
#include <array>
#include <string_view>

namespace quroui::db::detail {

extern const std::array<std::string_view, ${index}> kMigrationTexts;
const std::array<std::string_view, ${index}> kMigrationTexts = {
${body}};

}  // namespace quroui::db::detail
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
