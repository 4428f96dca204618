# The configure stops on a test source that no target compiles, naming it,
# and passes a tree whose every test source is listed (relative or absolute,
# in a subdirectory, as an interface source). Run by ctest:
#   cmake -DMODULE=<listed_tests.cmake> -DWORK=<scratch folder> -DGENERATOR=<generator>
#         -P listed_tests_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")

# A tree holding `files` (each empty) whose component lists `component`
# (relative to src/comp) and whose tests/ lists `e2e` (relative to tests/),
# configured afresh; sets `status` and `errors` in the caller.
function(configure_tree files component e2e)
  file(REMOVE_RECURSE "${WORK}/tree")
  foreach(name IN LISTS files)
    if(name STREQUAL "")
      continue()
    endif()
    file(WRITE "${WORK}/tree/${name}" "")
  endforeach()
  file(WRITE "${WORK}/tree/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\n"
       "project(listed NONE)\n"
       "include([[${MODULE}]])\n"
       "add_subdirectory(src/comp)\n"
       "add_subdirectory(tests)\n"
       "quroui_check_listed_tests(\${PROJECT_SOURCE_DIR})\n")
  file(WRITE "${WORK}/tree/src/comp/CMakeLists.txt"
       "add_custom_target(comp SOURCES ${component})\n")
  file(WRITE "${WORK}/tree/tests/CMakeLists.txt"
       "add_custom_target(e2e SOURCES ${e2e})\n"
       "add_library(environment INTERFACE)\n"
       "target_sources(environment INTERFACE \${CMAKE_CURRENT_SOURCE_DIR}/support/environment.cpp)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -G "${GENERATOR}" -S "${WORK}/tree" -B "${WORK}/tree/build"
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  set(status "${rc}" PARENT_SCOPE)
  set(errors "${err}" PARENT_SCOPE)
endfunction()

set(tree src/comp/reader.cpp src/comp/reader_test.cpp tests/e2e/start_test.cpp
         tests/support/client.cpp tests/support/environment.cpp)
set(component "reader.cpp reader_test.cpp")
set(e2e "e2e/start_test.cpp \${CMAKE_CURRENT_SOURCE_DIR}/support/client.cpp")

# Every test source listed: the configure passes. A source that is no test
# (src/comp/notes.cpp) need not be listed.
configure_tree("${tree};src/comp/notes.cpp" "${component}" "${e2e}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a tree whose test sources are all listed was refused:\n${errors}")
endif()

# Each case: the files added to the tree, the component's list, the
# tests' list, and the file the refusal must name.
foreach(case IN ITEMS
        "|reader.cpp|${e2e}|src/comp/reader_test.cpp"
        "tests/e2e/notes_api_test.cpp|${component}|${e2e}|tests/e2e/notes_api_test.cpp"
        "|${component}|e2e/start_test.cpp|tests/support/client.cpp"
        "src/comp/deep/inner_test.cpp|${component}|${e2e}|src/comp/deep/inner_test.cpp")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 added)
  list(GET parts 1 listed_component)
  list(GET parts 2 listed_e2e)
  list(GET parts 3 expected)
  configure_tree("${tree};${added}" "${listed_component}" "${listed_e2e}")
  if(status EQUAL 0)
    message(FATAL_ERROR "configured although ${expected} is in no list")
  endif()
  string(FIND "${errors}" "test sources that no target compiles" said)
  string(FIND "${errors}" "  ${expected}\n" named)
  if(said EQUAL -1 OR named EQUAL -1)
    message(FATAL_ERROR "the refusal does not name ${expected}:\n${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "listed_tests: ok")
