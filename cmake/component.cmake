# quroui_component(<name> SOURCES ... [DEPS ...] [TESTS ...] [UNITY_BATCH <files>]
#                  [TEST_UNITY_BATCH <files>])
#
# One static library per component. Unit tests sit beside their sources
# (foo_test.cpp) and are linked into one test binary per component, which
# ctest runs suite by suite (test_suites.cmake). Test binaries link the shared test support
# (tests/support, "support/<file>.h").
#
# Build time (docs/architecture.md, "Build time"): every component reuses the
# same two precompiled headers, and its sources are compiled in unity batches.

include(${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)

# Heavy headers nearly every translation unit includes. They are precompiled
# twice per build folder, once for the libraries and once (with GoogleTest)
# for the test binaries, and every component reuses those two instead of
# precompiling its own: one precompiled header costs as much as compiling a
# large source file. The Asio part is what base::Task and the code that spawns
# and awaits tasks include; json_instances.h keeps nlohmann::json's machinery
# out of every translation unit but base's own copy (see that header); it is
# named through the include path, so that the generated header that lists
# these is the same in every clone (cmake/ccache.cmake).
set(QUROUI_COMMON_PCH
  <expected> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <base/json_instances.h>)
set(QUROUI_TEST_PCH ${QUROUI_COMMON_PCH} <gtest/gtest.h>)

# Unity batches: the sources of a target are compiled a few at a time as one
# translation unit, so that the templates they share (nlohmann::json, fmt,
# GoogleTest's assertions) are instantiated and their debug information
# emitted once per batch instead of once per file. Names at file scope of a
# .cpp (anonymous namespaces, statics) must therefore be unique within the
# component, whatever the batch size: scripts/unity_check.py compiles each
# target's sources as one translation unit to check that. OFF gives one
# translation unit per file, which rebuilds faster after editing a single
# file.
# An optimised compile needs less memory per file than the sanitized one at
# -O0, so the release build takes batches twice as large: a tenth less CPU
# time for the server, each job still under 1.2 GB. The per-target sizes
# of the libraries (quroui_component's UNITY_BATCH) are what keeps the
# sanitized and debug builds' jobs under 1.5 GB, and apply to them only.
# The test binaries' own sizes (TEST_UNITY_BATCH) apply to every build: a
# test file costs about as much memory optimised as not, and the agent
# layer's tests in 32-file batches needed 1.58 GB a job at -O2.
option(QUROUI_UNITY_BUILD "Compile each component's sources in unity batches" ON)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(QUROUI_UNITY_BATCH_SIZE 32 CACHE STRING "Source files per unity batch")
else()
  set(QUROUI_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")
endif()

# A precompiled header can only be reused by targets compiled with the same
# flags and the same macros that its headers look at, so the two holders link
# the libraries whose usage requirements define such macros (FMT_SHARED, the
# SPDLOG_ ones, GTEST_HAS_PTHREAD) exactly as every component does through
# `base`. Each is an object library around one empty source, made with the
# first component so that it gets the same directory-wide compile options.
function(quroui_pch_holders)
  set(source ${CMAKE_BINARY_DIR}/quroui_pch.cpp)
  file(CONFIGURE OUTPUT ${source}
       CONTENT "// Holds the shared precompiled header (cmake/component.cmake).\n")
  add_library(quroui_pch OBJECT ${source})
  target_link_libraries(quroui_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
                                          Boost::headers)
  target_include_directories(quroui_pch PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(quroui_pch PRIVATE ${QUROUI_COMMON_PCH})
  # Where the precompiled header's compile finds the header CMake generated
  # for it, named without its folder (cmake/ccache.cmake). Quoted, so that a
  # folder with a space in its path stays one argument.
  target_compile_options(quroui_pch PRIVATE "SHELL:-iquote \"${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/quroui_pch.dir\"")
  if(QUROUI_BUILD_TESTS)
    add_library(quroui_test_pch OBJECT ${source})
    target_link_libraries(quroui_test_pch PUBLIC quroui_pch GTest::gtest)
    target_precompile_headers(quroui_test_pch PRIVATE ${QUROUI_TEST_PCH})
    target_compile_options(quroui_test_pch
                           PRIVATE "SHELL:-iquote \"${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/quroui_test_pch.dir\"")
  endif()
endfunction()

# quroui_unity(<target> [BATCH <files>] [EVERY_BUILD]): BATCH sizes the
# batches of a target whose files are heavier than most (docs/architecture.md,
# "Build time"), in the unoptimised builds only unless EVERY_BUILD is given.
# A later call for the same target sets its size again (the fuzz preset's
# libraries take the default).
#
# The batches are written here rather than by CMake's UNITY_BUILD, whose
# batch files include each source by its absolute path: that path is in
# every compile's input, so no compile of one clone could be reused from the
# compiler cache by a clone in another folder. Ours include each source by
# its path relative to the batch file, the same in every clone. They are
# made once the whole tree is configured, so that sources a later directory
# adds or leaves out (quroui_fuzz_leave_out) and source properties set after
# the target count; a batch holds the same files, in the same order, as
# CMake's would.
function(quroui_unity target)
  cmake_parse_arguments(ARG "EVERY_BUILD" "BATCH" "" ${ARGN})
  if(NOT QUROUI_UNITY_BUILD)
    return()
  endif()
  set(batch ${QUROUI_UNITY_BATCH_SIZE})
  if(ARG_BATCH AND (ARG_EVERY_BUILD OR NOT CMAKE_BUILD_TYPE STREQUAL "Release"))
    set(batch ${ARG_BATCH})
  endif()
  get_target_property(known ${target} QUROUI_UNITY_BATCH)
  set_target_properties(${target} PROPERTIES QUROUI_UNITY_BATCH ${batch})
  if(NOT known)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL quroui_unity_write [[${target}]])")
  endif()
endfunction()

# The batch files of one target, <binary dir>/CMakeFiles/<target>.dir/Unity/
# unity_<n>_cxx.cxx as CMake names them (scripts/unity_check.py reads them),
# replace the sources they include in the target. A source stays on its own
# when it is generated, is not C++, or has SKIP_UNITY_BUILD_INCLUSION or
# flags of its own, as in CMake's unity builds.
function(quroui_unity_write target)
  get_target_property(batch ${target} QUROUI_UNITY_BATCH)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity_dir ${binary_dir}/CMakeFiles/${target}.dir/Unity)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    set(alone OFF)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      set(alone ON)
    else()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
                       COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(alone ON)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept ${source})
    else()
      list(APPEND batched ${source})
    endif()
  endforeach()
  set(index 0)
  set(count 0)
  set(content "")
  list(LENGTH batched total)
  foreach(source IN LISTS batched)
    file(RELATIVE_PATH relative ${unity_dir} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if(count EQUAL batch OR total EQUAL 0)
      set(file ${unity_dir}/unity_${index}_cxx.cxx)
      file(CONFIGURE OUTPUT ${file} CONTENT "/* Unity batch (cmake/component.cmake) */\n\n${content}" @ONLY)
      list(APPEND kept ${file})
      math(EXPR index "${index} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

function(quroui_component name)
  cmake_parse_arguments(ARG "" "UNITY_BATCH;TEST_UNITY_BATCH" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(NOT TARGET quroui_pch)
    quroui_pch_holders()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  # Generated sources (embedded data) declare their own copies of the types
  # they fill, and are large byte arrays anyway: each compiles on its own.
  foreach(source IN LISTS ARG_SOURCES)
    get_source_file_property(generated ${source} GENERATED)
    if(generated)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM quroui_pch)
  quroui_unity(${name} BATCH ${ARG_UNITY_BATCH})
  if(QUROUI_BUILD_TESTS AND ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} $<TARGET_NAME_IF_EXISTS:quroui_testing>
                          $<TARGET_NAME_IF_EXISTS:quroui_test_environment> ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    quroui_path_definitions(${name}_test PRIVATE "QUROUI_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    target_precompile_headers(${name}_test REUSE_FROM quroui_test_pch)
    quroui_unity(${name}_test BATCH ${ARG_TEST_UNITY_BATCH} EVERY_BUILD)
    quroui_discover_test_suites(${name}_test LABELS unit)
  endif()
endfunction()
