# Static libraries: every shared library the server links costs its start
# (the dynamic loader maps it and resolves its symbols before main), so the
# small ones whose Debian package also ships an archive are linked in. The
# large ones (OpenSSL, ICU, libstdc++) and those whose archives would pull in
# further libraries stay shared. OFF links every library shared.
option(QUROUI_STATIC_DEPS "Link SQLite, RE2, yaml-cpp, Boost.URL, expat and libcrypt statically" ON)

# Libraries come from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# Boost.URL links statically (see "Static libraries" below).
if(QUROUI_STATIC_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(SQLite3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)
find_package(CURL 7.88 REQUIRED)
find_package(LibArchive 3.6 REQUIRED)
add_library(quroui_libarchive_headers INTERFACE)
target_include_directories(quroui_libarchive_headers SYSTEM INTERFACE ${LibArchive_INCLUDE_DIRS})
# libgit2 ships only a pkg-config file.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
# libgit2 and libarchive are opened on first use, not linked (see
# base/shared_library.h): the components that call them take only their
# headers, and the name of the library to open.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" LIBGIT2_ABI "${LIBGIT2_VERSION}")
add_library(quroui_libgit2_headers INTERFACE)
target_include_directories(quroui_libgit2_headers SYSTEM INTERFACE ${LIBGIT2_INCLUDE_DIRS})
target_compile_definitions(quroui_libgit2_headers INTERFACE
                           QUROUI_LIBGIT2_SONAME="libgit2.so.${LIBGIT2_ABI}")
# The spreadsheet readers of the document conversion: expat for the XML
# parts of xlsx and ods (xls and xlsb are read from their records).
find_package(EXPAT REQUIRED)
# RE2 (linear-time regular expressions): Debian 12's package has no CMake
# package, and its pkg-config file adds -pthread, whose _REENTRANT would
# keep the shared precompiled header out of every component linking it; so
# the header and library are found directly.
find_package(re2 CONFIG QUIET)
if(NOT TARGET re2::re2)
  find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
  find_library(RE2_LIBRARY re2 REQUIRED)
  add_library(re2::re2 UNKNOWN IMPORTED)
  set_target_properties(re2::re2 PROPERTIES IMPORTED_LOCATION "${RE2_LIBRARY}"
                                            INTERFACE_INCLUDE_DIRECTORIES "${RE2_INCLUDE_DIR}")
endif()
if(QUROUI_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # CommonMark's reference implementation: how a Markdown client (Lark,
  # DingTalk) shows a formatted reply, in the channel formatter's tests.
  pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
endif()
if(QUROUI_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(tomlplusplus 3 REQUIRED)
find_package(yaml-cpp 0.7 REQUIRED)
# Howard Hinnant's date/tz over the system's zoneinfo (local dates).
find_package(date CONFIG REQUIRED)

# libcrypt (password hashes), found as a target so it can be linked either way.
find_library(CRYPT_LIBRARY crypt REQUIRED)
add_library(Crypt::Crypt UNKNOWN IMPORTED)
set_target_properties(Crypt::Crypt PROPERTIES IMPORTED_LOCATION "${CRYPT_LIBRARY}")

# quroui_link_static(<imported target> <archive name> [<libraries it needs>...]):
# points an imported library at its static archive, when one is installed.
function(quroui_link_static target archive)
  find_library(archive_path_${archive} NAMES lib${archive}.a NO_CACHE)
  if(NOT archive_path_${archive})
    return()
  endif()
  set(path ${archive_path_${archive}})
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${path})
  if(configs)
    foreach(config IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} ${path})
    endforeach()
  endif()
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()
if(QUROUI_STATIC_DEPS)
  quroui_link_static(SQLite::SQLite3 sqlite3 m ${CMAKE_DL_LIBS} Threads::Threads)
  quroui_link_static(re2::re2 re2 Threads::Threads)
  quroui_link_static(yaml-cpp yaml-cpp)
  quroui_link_static(EXPAT::EXPAT expat)
  quroui_link_static(Crypt::Crypt crypt)
endif()
