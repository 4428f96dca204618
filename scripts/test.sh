#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then runs each fuzz target
# briefly.
#   scripts/test.sh [ctest arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh
PRESET="${QUROUI_TEST_PRESET:-asan}"
cmake --preset "$PRESET" >/dev/null
# A sanitised translation unit of the larger modules takes up to about 3 GB
# to compile; more jobs at once than memory holds would thrash (a warm cache
# makes the heavy ones run together), so the job count is capped by memory.
MEM_KB="$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)"
BUILD_JOBS=$(($(nproc) + 2))
MEM_JOBS=$((MEM_KB / (3072 * 1024)))
if [ "$MEM_JOBS" -lt 1 ]; then MEM_JOBS=1; fi
if [ "$BUILD_JOBS" -gt "$MEM_JOBS" ]; then BUILD_JOBS="$MEM_JOBS"; fi
cmake --build --preset "$PRESET" -j "$BUILD_JOBS"
# Many end-to-end tests mostly wait (on a child process, a time limit, the
# network), so a small machine still runs at least four at a time.
JOBS="$(nproc)"
if [ "$JOBS" -lt 4 ]; then JOBS=4; fi
ctest --preset "$PRESET" -j "$JOBS" "$@"
# Every fuzz target must keep building and survive a few seconds on its seeds
# and what it finds from them (scripts/fuzz.sh; a crash fails the run). The
# targets run side by side, one per core while memory holds them (a target
# may grow to 2 GB): each still fuzzes for its full time, in less wall time.
FUZZ_PARALLEL="$(nproc)"
if [ "$FUZZ_PARALLEL" -gt "$MEM_JOBS" ]; then FUZZ_PARALLEL="$MEM_JOBS"; fi
FUZZ_JOBS="${FUZZ_JOBS:-$FUZZ_PARALLEL}" ./scripts/fuzz.sh "${QUROUI_FUZZ_SECONDS:-5}"
