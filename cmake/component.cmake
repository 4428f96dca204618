# quroui_component(<name> SOURCES ... [DEPS ...] [TESTS ...])
#
# One static library per component. Unit tests sit beside their sources
# (foo_test.cpp) and are linked into one test binary per component, which
# ctest runs case by case. Test binaries link the shared test support
# (tests/support, "support/<file>.h").
# Heavy headers nearly every translation unit includes, precompiled once per
# target.
set(QUROUI_COMMON_PCH
  <expected> <map> <optional> <string> <string_view> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

function(quroui_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${QUROUI_COMMON_PCH})
  if(QUROUI_BUILD_TESTS AND ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} $<TARGET_NAME_IF_EXISTS:quroui_testing> ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE QUROUI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_precompile_headers(${name}_test PRIVATE ${QUROUI_COMMON_PCH} <gtest/gtest.h>)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  endif()
endfunction()
