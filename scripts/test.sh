#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, builds the release server and
# runs its smoke (scripts/release-smoke.sh), then runs each fuzz target
# briefly. The release server and the fuzz targets build while the tests
# run, at the lowest priority (see below).
#   scripts/test.sh [ctest arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SCRIPT=test.sh
. "$ROOT/scripts/checkout-owner.sh"
cd "$ROOT"
./scripts/setup.sh
PRESET="${QUROUI_TEST_PRESET:-asan}"
cmake --preset "$PRESET" >/dev/null
. ./scripts/build-jobs.sh
cmake --build --preset "$PRESET" -j "$BUILD_JOBS"

# Many end-to-end tests spend their time waiting (on an agent's process, a
# time limit, a loopback peer). The two builds the later steps need, the
# release server and the fuzz targets, take the time the tests leave idle:
# they run beside the tests at nice 19, which yields the processor to any
# test that wants it, with fewer jobs than the cores and no more than
# memory holds beside the tests' own servers. Their output goes to a log,
# shown when they fail; they stop with the script.
SIDE_LOG="$ROOT/build/side-builds.log"
SIDE_JOBS=$(($(nproc) / 2))
SIDE_MEM_JOBS=$(((MEM_KB - 16 * 1024 * 1024) / (1536 * 1024)))
if [ "$SIDE_JOBS" -gt "$SIDE_MEM_JOBS" ]; then SIDE_JOBS="$SIDE_MEM_JOBS"; fi
if [ "$SIDE_JOBS" -lt 1 ]; then SIDE_JOBS=1; fi
nice -n 19 bash -c '
  set -euo pipefail
  cmake --preset release >/dev/null
  cmake --build --preset release --target pellixcore -j "$1"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$1"' side-builds "$SIDE_JOBS" >"$SIDE_LOG" 2>&1 &
SIDE_PID=$!
# Parents before their children, so that nothing is left to start new jobs.
stop_side_builds() {
  local pids=("$SIDE_PID") at=0 child
  while [ "$at" -lt "${#pids[@]}" ]; do
    for child in $(pgrep -P "${pids[$at]}" || true); do pids+=("$child"); done
    at=$((at + 1))
  done
  kill -TERM "${pids[@]}" 2>/dev/null || true
}
trap stop_side_builds EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Many end-to-end tests mostly wait (on a child process, a time limit, the
# network), so a small machine still runs at least four at a time.
JOBS="$(nproc)"
if [ "$JOBS" -lt 4 ]; then JOBS=4; fi
ctest --preset "$PRESET" -j "$JOBS" "$@"

if ! wait "$SIDE_PID"; then
  echo "test.sh: building the release server or the fuzz targets failed; the end of $SIDE_LOG:" >&2
  tail -n 40 "$SIDE_LOG" >&2
  exit 1
fi
trap - EXIT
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
