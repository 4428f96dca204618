# A test source that no target compiles is never built and never run, and
# ctest does not say so: a `*_test.cpp` left out of its component's TESTS
# list, or a file added to tests/ that no end-to-end, unit or support list
# names. The configure stops instead, naming the file, as the migration
# embedder stops the build on a misnamed migration.
#
# quroui_check_listed_tests(<root>): called once every target of the tree
# is defined. The test sources are every `*_test.cpp` under <root>/src and
# every `.cpp` under <root>/tests; each must be a source (or an interface
# source) of some target. The globs are CONFIGURE_DEPENDS, so that a file
# added later makes the next build configure again, and stop.

# Every source file that a target of `dir` or of a directory below it
# names, as a normalised absolute path, appended to the list `out`.
function(quroui_target_sources_below dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(property SOURCES INTERFACE_SOURCES)
      get_target_property(sources ${target} ${property})
      if(NOT sources)
        continue()
      endif()
      foreach(source IN LISTS sources)
        # Generator expressions name objects of other targets or paths that
        # only generation knows; the files they stand for are listed where
        # they are compiled.
        if(source MATCHES "\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
        list(APPEND found ${source})
      endforeach()
    endforeach()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    quroui_target_sources_below(${subdirectory} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(quroui_check_listed_tests root)
  file(GLOB_RECURSE unit_tests CONFIGURE_DEPENDS ${root}/src/*_test.cpp)
  file(GLOB_RECURSE test_tree CONFIGURE_DEPENDS ${root}/tests/*.cpp)
  set(compiled "")
  quroui_target_sources_below(${root} compiled)
  set(unlisted "")
  foreach(file IN LISTS unit_tests test_tree)
    cmake_path(NORMAL_PATH file)
    if(NOT file IN_LIST compiled)
      file(RELATIVE_PATH relative ${root} ${file})
      list(APPEND unlisted ${relative})
    endif()
  endforeach()
  if(unlisted)
    list(SORT unlisted)
    list(JOIN unlisted "\n  " names)
    message(FATAL_ERROR "test sources that no target compiles, so no test of theirs would run:\n"
                        "  ${names}\n"
                        "Name each in a list: a `*_test.cpp` in its component's TESTS "
                        "(quroui_component), a file of tests/e2e/ in the SOURCES of a "
                        "quroui_e2e_binary (tests/CMakeLists.txt), a support file in "
                        "tests/support/CMakeLists.txt.")
  endif()
endfunction()
