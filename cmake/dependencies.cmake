# Libraries come from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(SQLite3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)
find_package(CURL 7.88 REQUIRED)
find_package(LibArchive 3.6 REQUIRED)
# libgit2 ships only a pkg-config file.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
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
