# Link with mold when the compiler accepts it (scripts/setup.sh installs it),
# else with lld, else with the default linker. The test binaries are large
# (sanitizers, debug information) and mold links them several times faster
# than GNU ld. QUROUI_LINKER=default keeps the toolchain's own choice.
set(QUROUI_LINKER auto CACHE STRING "Linker: auto (mold, then lld), mold, lld or default")
include(CheckLinkerFlag)
if(QUROUI_LINKER STREQUAL "auto")
  set(quroui_linker_candidates mold lld)
elseif(QUROUI_LINKER STREQUAL "default")
  set(quroui_linker_candidates)
else()
  set(quroui_linker_candidates ${QUROUI_LINKER})
endif()
foreach(linker IN LISTS quroui_linker_candidates)
  check_linker_flag(CXX "-fuse-ld=${linker}" QUROUI_LINKER_${linker}_WORKS)
  if(QUROUI_LINKER_${linker}_WORKS)
    add_link_options(-fuse-ld=${linker})
    message(STATUS "Linking with ${linker}")
    break()
  endif()
endforeach()
