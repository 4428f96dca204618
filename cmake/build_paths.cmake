# quroui_path_definitions(<target> <PUBLIC|PRIVATE> <NAME>=<path>...)
#
# Paths of this clone (the source tree, a built program: generator
# expressions allowed) that a test or benchmark names as the macro <NAME>.
# A macro whose value is the path itself would put the clone's folder in
# the command line and the output of every compile of the target, so that
# no compile of it could be reused from the compiler cache by a clone in
# another folder (docs/architecture.md, "Build time"). Instead the paths
# are the strings of one small generated source of the target, the only
# compile that differs between clones, and a generated header that every
# compile of the target includes first (-include) declares them and
# defines <NAME> as an expression of type `const char*` that reads its
# string; that header is the same in every clone. What differs from a
# string literal: `NAME "/more"` does not concatenate (write
# `std::string(NAME) + "/more"`), and it is not a constant expression.
function(quroui_path_definitions target scope)
  set(source_content "// Paths of this build (cmake/build_paths.cmake).\n")
  set(header_content "// Paths of this build, declared (cmake/build_paths.cmake).\n#pragma once\n")
  set(names "")
  foreach(definition IN LISTS ARGN)
    if(NOT definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
      message(FATAL_ERROR "quroui_path_definitions: not NAME=path: ${definition}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    string(APPEND names "_${name}")
    string(MAKE_C_IDENTIFIER "quroui_path_${target}_${name}" symbol)
    string(APPEND source_content "extern \"C\" const char ${symbol}[] = R\"quroui(${value})quroui\";\n")
    string(APPEND header_content "extern \"C\" const char ${symbol}[];\n#define ${name} (+${symbol})\n")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}${names}.cpp)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${target}${names}.h)
  file(GENERATE OUTPUT ${source} CONTENT "${source_content}")
  file(CONFIGURE OUTPUT ${header} CONTENT "${header_content}" @ONLY)
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES GENERATED ON SKIP_PRECOMPILE_HEADERS ON
                                                   SKIP_UNITY_BUILD_INCLUSION ON)
  # Quoted, so that a path with a space stays one argument.
  target_compile_options(${target} ${scope} "SHELL:-include \"${header}\"")
endfunction()
