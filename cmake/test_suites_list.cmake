# Included by ctest (see test_suites.cmake): lists the suites of one test
# binary and writes the add_test lines for them to QUROUI_SUITES_OUTPUT.
execute_process(
  COMMAND "${QUROUI_SUITES_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${QUROUI_SUITES_WORKING_DIR}"
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _listing_errors
  RESULT_VARIABLE _listing_result
  TIMEOUT 300)
if(NOT _listing_result EQUAL 0)
  message(FATAL_ERROR
    "listing the tests of ${QUROUI_SUITES_BINARY} failed (${_listing_result}):\n"
    "${_listing}${_listing_errors}")
endif()

set(_script "")
string(REPLACE "\n" ";" _lines "${_listing}")
foreach(_line IN LISTS _lines)
  # A suite line is "Suite." or "Prefix/Suite/0.  # TypeParam = ..."; case
  # lines are indented and belong to the suite above them.
  if(_line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "^DISABLED_")
      continue()
    endif()
    string(APPEND _script
      "add_test([==[${_suite}]==] [==[${QUROUI_SUITES_BINARY}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${_suite}]==] PROPERTIES\n"
      "  WORKING_DIRECTORY [==[${QUROUI_SUITES_WORKING_DIR}]==]\n"
      "  LABELS [==[${QUROUI_SUITES_LABELS}]==])\n")
  endif()
endforeach()
if(_script STREQUAL "")
  message(FATAL_ERROR "${QUROUI_SUITES_BINARY} lists no test suite")
endif()
file(WRITE "${QUROUI_SUITES_OUTPUT}" "${_script}")
