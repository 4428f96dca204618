#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12.
# Idempotent and non-interactive: packages already present are skipped and
# `apt-get update` runs at most once, only when something is missing.
#   scripts/setup.sh            everything (scripts/test.sh)
#   scripts/setup.sh --server   what building and running the server needs
#                               (scripts/run.sh): no test tools or peers
set -euo pipefail
SERVER_ONLY=0
if [[ "${1:-}" == "--server" ]]; then SERVER_ONLY=1; fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  # toolchain: clang 16 compiles every preset, against GCC 12's libstdc++;
  # libclang-rt-16-dev holds its sanitizers and libFuzzer, llvm-16 the
  # symbolizer their reports name functions and lines with
  build-essential g++ cmake ninja-build ccache pkg-config git clang-format
  clang-16 libclang-rt-16-dev llvm-16
  # build time: the linker (cmake/linker.cmake)
  mold
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libspdlog-dev libfmt-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev libcrypt-dev libre2-dev libyaml-cpp-dev
  libtomlplusplus-dev libgit2-dev libarchive-dev libhowardhinnant-date-dev tzdata
  libprotobuf-dev protobuf-compiler libicu-dev
  # the server's allocator (cmake/allocator.cmake)
  libmimalloc-dev
  # configuring a build folder looks for the test and benchmark libraries
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcmark-dev
  # the search tool of the server's own agent engine
  ripgrep
  # the snapshot tests make Git LFS repositories with the real git-lfs (the
  # server reads them without it)
  git-lfs
  # document conversion: Word to Markdown
  pandoc
  # document conversion: the spreadsheet readers (the XML of xlsx and ods)
  libexpat1-dev
)
TEST_PACKAGES=(
  # tests and benchmarks
  python3 curl
  python3-jwt python3-cryptography python3-botocore python3-croniter openssl apache2-utils wrk chromium
  # spoken audio fixtures of the speech-to-text tests
  espeak-ng sox
  # encrypted archives for the skill import tests (zip -P)
  zip
  # the reverse proxy of the README, in front of a remote-mode server
  nginx
  # Claude Code's Bash sandbox starts only with these: the project settings
  # tests show that a folder's "sandbox" setting, which lets every sandboxed
  # Bash call run unasked, waits for the folder's trust
  bubblewrap socat
  # the allocator comparison of bench/memory_bench (preloaded)
  libjemalloc2
  # profiling the load tests (perf record -g)
  linux-perf
  # the spreadsheet conversion tests: workbooks written by openpyxl,
  # XlsxWriter and xlwt, turned into xls and ods by LibreOffice Calc
  # headless, and read back by xlrd and openpyxl as the reference
  python3-openpyxl python3-xlsxwriter python3-xlwt python3-xlrd libreoffice-calc-nogui
  # GitHub's Markdown reader with its autolink extension: how the Telegram
  # formatter's tests read bare URLs of a reply (a program of its own, since
  # its library's symbols are those of libcmark)
  cmark-gfm
)

if ((!SERVER_ONLY)); then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Node.js and npm run the peer programs of the end-to-end tests. A machine
# that already has them (for instance from another repository) keeps its own.
if ((!SERVER_ONLY)); then
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
fi

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm peers for the end-to-end tests live in a git-ignored folder.
if ((!SERVER_ONLY)); then "$ROOT/scripts/setup-node-peers.sh"; fi
