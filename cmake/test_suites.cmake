# quroui_discover_test_suites(<target> LABELS <label>...)
#
# Registers one ctest test per GoogleTest suite of <target>, run as
# `<binary> --gtest_filter=<Suite>.*`, instead of gtest_discover_tests' one
# test per case. A sanitised test binary costs a few tenths of a CPU second
# to start and stop whatever it runs (the sanitizers register its globals at
# start, LeakSanitizer scans its writable data at exit), which was most of
# the cost of a unit test case; a suite shares one process. The end-to-end
# binaries keep one test per case: their cases mostly wait on child
# processes and time limits, so running them side by side matters more.
#
# Discovery happens when ctest starts (as gtest_discover_tests' PRE_TEST
# mode): the binary is asked for its list again whenever it is newer than
# the list last written. ctest names the tests after their suites, so
# `ctest -R <Suite>` still selects them; a failure's output names the case.
function(quroui_discover_test_suites target)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  set(tests_file "${base}_tests.cmake")
  set(script "${PROJECT_SOURCE_DIR}/cmake/test_suites_list.cmake")
  string(CONCAT content
    "set(_binary [==[$<TARGET_FILE:${target}>]==])\n"
    "if(EXISTS \"\${_binary}\")\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${_binary}\" OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${script}]==])\n"
    "    set(QUROUI_SUITES_BINARY \"\${_binary}\")\n"
    "    set(QUROUI_SUITES_TARGET [==[${target}]==])\n"
    "    set(QUROUI_SUITES_OUTPUT [==[${tests_file}]==])\n"
    "    set(QUROUI_SUITES_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(QUROUI_SUITES_LABELS [==[${ARG_LABELS}]==])\n"
    "    include([==[${script}]==])\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
