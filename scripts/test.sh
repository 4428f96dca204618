#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, builds the release server and
# runs its smoke (scripts/release-smoke.sh), then runs each fuzz target
# briefly.
#   scripts/test.sh [ctest arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/clone-owner.sh" "$ROOT" test.sh
cd "$ROOT"
./scripts/setup.sh
PRESET="${QUROUI_TEST_PRESET:-asan}"
cmake --preset "$PRESET" >/dev/null
. ./scripts/build-jobs.sh
cmake --build --preset "$PRESET" -j "$BUILD_JOBS"
# Many end-to-end tests mostly wait (on a child process, a time limit, the
# network), so a small machine still runs at least four at a time.
JOBS="$(nproc)"
if [ "$JOBS" -lt 4 ]; then JOBS=4; fi
ctest --preset "$PRESET" -j "$JOBS" "$@"
# The tests above run the sanitised -O0 build; users run the release one,
# where the optimiser can turn code the tests pass into a crash. So the
# release server is built as scripts/run.sh builds it and driven from
# outside as the desktop host drives it; a crash or an unclean exit fails
# the run (docs/architecture.md, "The release smoke").
./scripts/release-smoke.sh
# Every fuzz target must keep building and survive a few seconds on its seeds
# and what it finds from them (scripts/fuzz.sh; a crash fails the run). The
# targets run side by side, one per core while memory holds them (a target
# may grow to 2 GB): each still fuzzes for its full time, in less wall time.
FUZZ_PARALLEL="$(nproc)"
FUZZ_MEM_JOBS=$((MEM_KB / (2048 * 1024)))
if [ "$FUZZ_MEM_JOBS" -lt 1 ]; then FUZZ_MEM_JOBS=1; fi
if [ "$FUZZ_PARALLEL" -gt "$FUZZ_MEM_JOBS" ]; then FUZZ_PARALLEL="$FUZZ_MEM_JOBS"; fi
FUZZ_JOBS="${FUZZ_JOBS:-$FUZZ_PARALLEL}" ./scripts/fuzz.sh "${QUROUI_FUZZ_SECONDS:-5}"
