# Writes a C++ source holding each migration file's version, description and
# text, byte for byte, as a raw string literal. Run at build time:
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<a.sql;b.sql;...> -P embed_migrations.cmake
# Everything comes from the files: a file is named NNNN_<words>.sql, the
# versions run 1, 2, 3… without a gap, and the description is the name's words
# with "_" read as a space. A file that breaks these rules stops the build.
set(delimiter "quroui_sql")
set(body "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  if(NOT name MATCHES "^([0-9][0-9][0-9][0-9])_([a-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "migration file ${name}: the name must be NNNN_<lower-case words>.sql")
  endif()
  set(number "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
  math(EXPR index "${index} + 1")
  math(EXPR version "${number}")
  if(NOT version EQUAL index)
    message(FATAL_ERROR "migration file ${name}: expected version ${index} here; the files "
                        "must be numbered from 0001 without a gap or a repeat")
  endif()
  file(READ "${input}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} contains the raw-string delimiter )${delimiter}\"")
  endif()
  string(APPEND body "    // ${name}\n    {${version}, \"${description}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "no migration files given")
endif()
file(WRITE "${OUTPUT}.new"
"// Generated from src/quroui_db/migrations/*.sql by embed_migrations.cmake. Do not edit.
#include \"quroui_db/embedded_migrations.h\"

namespace quroui::db::detail {

namespace {
constexpr EmbeddedMigration kEmbedded[] = {
${body}};
}  // namespace

std::span<const EmbeddedMigration> embedded_migrations() { return kEmbedded; }

}  // namespace quroui::db::detail
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
