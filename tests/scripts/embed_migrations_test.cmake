# The migration embedder takes everything from the files' names and refuses a
# folder it would number wrongly. Run by ctest:
#   cmake -DEMBED=<embed_migrations.cmake> -DWORK=<scratch folder> -P embed_migrations_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Runs the embedder on `names` (each file holding "-- <name>"); sets
# `status`, `output` and `errors` in the caller.
function(embed)
  set(inputs "")
  file(REMOVE_RECURSE "${WORK}/in")
  foreach(name IN LISTS ARGN)
    file(WRITE "${WORK}/in/${name}" "-- ${name}\nSELECT 1;\n")
    list(APPEND inputs "${WORK}/in/${name}")
  endforeach()
  file(REMOVE "${WORK}/out.cpp")
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUTPUT=${WORK}/out.cpp "-DINPUTS=${inputs}" -P ${EMBED}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  set(output "")
  if(EXISTS "${WORK}/out.cpp")
    file(READ "${WORK}/out.cpp" output)
  endif()
  set(status "${rc}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
  set(errors "${err}" PARENT_SCOPE)
endfunction()

# A third file added to two: three entries, the new one with its version,
# its words as description and its text.
embed(0001_initial_schema.sql 0002_add_x.sql 0003_index_open_rows.sql)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "three numbered files were refused: ${errors}")
endif()
foreach(entry IN ITEMS
        "{1, \"initial schema\", R\"quroui_sql(-- 0001_initial_schema.sql\nSELECT 1;\n)quroui_sql\"}"
        "{3, \"index open rows\", R\"quroui_sql(-- 0003_index_open_rows.sql\nSELECT 1;\n)quroui_sql\"}")
  string(FIND "${output}" "${entry}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing entry ${entry} in:\n${output}")
  endif()
endforeach()

# Folders it would number wrongly stop the build with the file's name.
foreach(case IN ITEMS "0001_a.sql;0003_c.sql|0003_c.sql: expected version 2"
                      "0001_a.sql;0001_b.sql|0001_b.sql: expected version 2"
                      "0002_a.sql|0002_a.sql: expected version 1"
                      "0001_a.sql;0002-b.sql|0002-b.sql: the name must be")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts -1 expected)
  list(REMOVE_AT parts -1)
  embed(${parts})
  if(status EQUAL 0)
    message(FATAL_ERROR "${parts} was embedded")
  endif()
  string(FIND "${errors}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${parts}: expected \"${expected}\" in: ${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "embed_migrations: ok")
