# Use ccache when it is installed, so that a fresh clone in another folder
# gets its compiles from what an earlier clone compiled (docs/architecture.md,
# "Build time"). What makes a compile the same in every clone:
# - CCACHE_BASEDIR: ccache gives the compiler the paths under the source
#   root relative to the build folder, and hashes them so; CCACHE_NOHASHDIR
#   leaves the build folder itself out of the hash.
# - The precompiled headers record no file times (-fno-pch-timestamp), and
#   a compile that loads one hashes the key ccache stored beside it when it
#   made it (CCACHE_PCH_EXTSUM) rather than its bytes, which hold the
#   clone's paths. pch_defines and time_macros are the sloppiness ccache
#   needs to cache a compile with a precompiled header at all.
# - CMake's own flags for a precompiled header name its header by its
#   absolute path in the build folder, behind -Xclang, where ccache hashes
#   it as it is. The header is made from the generated source beside it, so
#   it is named relative to that source; a compile that loads it needs only
#   the precompiled header, whose path ccache does make relative (the
#   header's text, already in it, was only parsed again).
# - A precompiled header records the paths of its inputs, and a compile
#   that misses the cache but loads one taken from it (made in the other
#   clone) would look for them there. So it is made relocatable: its paths
#   under the source root are written relative to the -isysroot that every
#   compile names (the root; on Linux the system root serves only that).
#   The option sits in a clang config file of the build folder
#   (quroui_clang.cfg), named by --config=, which ccache leaves out of the
#   hash (CCACHE_IGNOREOPTIONS): given on the command line, ccache would
#   make the path relative, which defeats it, or hash the clone's folder.
#   It changes no object.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=15G
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_PCH_EXTSUM=1 CCACHE_DEPEND=1 CCACHE_IGNOREOPTIONS=--config=*
      ${CCACHE_PROGRAM})
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Quoted as clang reads a config file (blanks split arguments, a backslash
  # escapes), so that a source folder with a space in its path stays one.
  string(REPLACE "\\" "\\\\" quroui_sysroot "${CMAKE_SOURCE_DIR}")
  string(REPLACE "\"" "\\\"" quroui_sysroot "${quroui_sysroot}")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/quroui_clang.cfg"
       CONTENT "-isysroot \"${quroui_sysroot}\"\n" @ONLY)
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp" "--config=${CMAKE_BINARY_DIR}/quroui_clang.cfg")
  set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -emit-pch -Xclang -relocatable-pch
                                           -Xclang -include -Xclang cmake_pch.hxx -x c++-header)
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
endif()
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
