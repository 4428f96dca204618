#!/usr/bin/env bash
# Builds the fuzz preset (clang 16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target for a while.
#   scripts/fuzz.sh [seconds per target, default 5] [target...]
#   scripts/fuzz.sh --long [target...]
# Each target starts from its seeds in fuzz/corpus/<target>/ and keeps what it
# discovers in build/fuzz/work/<target>/ (reused by the next run); a crash
# leaves its input in build/fuzz/artifacts/<target>/ and fails the script.
# FUZZ_JOBS runs that many targets at once (default 1); FUZZ_NICE lowers
# their priority (e.g. FUZZ_NICE=10 for long runs on a shared machine).
#
# --long runs each target for FUZZ_LONG_RUNS executions (default 1,000,000)
# or FUZZ_LONG_SECONDS (default 600), whichever comes first, then merges
# into fuzz/corpus/<target>/ those of the FUZZ_KEEP_MAX (default 200)
# smallest discovered inputs of at most FUZZ_KEEP_BYTES bytes (default
# 4096) that add coverage, and prints a table: target, executions, corpus
# size, findings.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

LONG=0
if [[ "${1:-}" == "--long" ]]; then
  LONG=1
  shift
  SECONDS_PER_TARGET="${FUZZ_LONG_SECONDS:-600}"
else
  SECONDS_PER_TARGET="${1:-5}"
  shift || true
fi
LONG_RUNS="${FUZZ_LONG_RUNS:-1000000}"
KEEP_BYTES="${FUZZ_KEEP_BYTES:-4096}"
KEEP_MAX="${FUZZ_KEEP_MAX:-200}"
JOBS="${FUZZ_JOBS:-1}"
NICE="${FUZZ_NICE:-0}"

if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "fuzz: clang++-16 not found; scripts/setup.sh installs clang-16 and libclang-rt-16-dev" >&2
  exit 1
fi

# The short runs (CI's) compile at -O0, which halves the build; a long run
# compiles at -O1, where each execution is some three times faster.
if ((LONG)); then
  cmake --preset fuzz -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
else
  cmake --preset fuzz >/dev/null
fi

# Every fuzz/<name>.cpp that defines the libFuzzer entry point is a target;
# named targets are built alone.
. ./scripts/build-jobs.sh
if (($#)); then
  targets=("$@")
  cmake --build --preset fuzz -j "$BUILD_JOBS" --target "${targets[@]/#/fuzz_}"
else
  cmake --build --preset fuzz -j "$BUILD_JOBS"
  targets=()
  for src in fuzz/*.cpp; do
    grep -q LLVMFuzzerTestOneInput "$src" && targets+=("$(basename "$src" .cpp)")
  done
fi

BIN="$ROOT/build/fuzz/fuzz"
LOGS="$ROOT/build/fuzz/logs"
mkdir -p "$LOGS"

run_one() {
  local t="$1"
  local work="$ROOT/build/fuzz/work/$t" artifacts="$ROOT/build/fuzz/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  local args=(-max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$artifacts/")
  ((LONG)) && args+=(-runs="$LONG_RUNS")
  [[ -f "fuzz/dict/$t.dict" ]] && args+=(-dict="$ROOT/fuzz/dict/$t.dict")
  # The work folder comes first: libFuzzer adds new inputs to the first one
  # only, so the committed seeds stay as they are.
  (cd "$work" && timeout --kill-after=10 $((SECONDS_PER_TARGET + 300)) \
     nice -n "$NICE" "$BIN/fuzz_$t" "${args[@]}" "$work" "$ROOT/fuzz/corpus/$t") \
     >"$LOGS/$t.log" 2>&1 || return $?
  ((LONG)) || return 0
  # Keep the small discoveries that add coverage to the committed seeds.
  local staging="$ROOT/build/fuzz/staging/$t"
  rm -rf "$staging" && mkdir -p "$staging"
  find "$work" -maxdepth 1 -type f -size -"$((KEEP_BYTES + 1))"c -printf '%s %p\n' | sort -n |
    awk -v max="$KEEP_MAX" 'NR <= max { sub(/^[0-9]+ /, ""); print }' |
    while read -r f; do cp "$f" "$staging/"; done
  (cd "$work" && nice -n "$NICE" "$BIN/fuzz_$t" -merge=1 -timeout=25 -rss_limit_mb=2048 \
     "$ROOT/fuzz/corpus/$t" "$staging") >"$LOGS/$t.merge.log" 2>&1
  rm -rf "$staging"
}

report() {
  local t="$1" rc="$2"
  local runs
  runs="$(grep -aoE 'stat::number_of_executed_units: *[0-9]+' "$LOGS/$t.log" | grep -oE '[0-9]+$' || true)"
  if ((LONG)); then
    local corpus findings
    corpus="$(find "$ROOT/fuzz/corpus/$t" -type f | wc -l)"
    findings="$(find "$ROOT/build/fuzz/artifacts/$t" -type f | wc -l)"
    printf '| %s | %s | %s | %s |\n' "$t" "${runs:-?}" "$corpus" "$findings" >>"$LOGS/table.md"
  fi
  if ((rc == 0)); then
    echo "fuzz: $t ok, ${runs:-?} runs in at most ${SECONDS_PER_TARGET}s"
    return 0
  fi
  echo "fuzz: $t FAILED (exit $rc); log $LOGS/$t.log, inputs in build/fuzz/artifacts/$t/" >&2
  grep -E 'ERROR|property does not hold|SUMMARY|Test unit written' "$LOGS/$t.log" >&2 || tail -n 30 "$LOGS/$t.log" >&2
  return 1
}

if ((LONG)); then
  printf '| target | executions | corpus size | findings |\n|---|---|---|---|\n' >"$LOGS/table.md"
fi
passed=0
failed=0
declare -A pid_of=()
finish() {
  local t="$1"
  local rc=0
  wait "${pid_of[$t]}" || rc=$?
  unset "pid_of[$t]"
  if report "$t" "$rc"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

for t in "${targets[@]}"; do
  if [[ ! -x "$BIN/fuzz_$t" ]]; then
    echo "fuzz: $t was not built (missing from fuzz/CMakeLists.txt?)" >&2
    failed=$((failed + 1))
    continue
  fi
  while ((${#pid_of[@]} >= JOBS)); do
    # Finish the oldest running target before starting another.
    for running in "${!pid_of[@]}"; do
      if ! kill -0 "${pid_of[$running]}" 2>/dev/null; then finish "$running"; break; fi
    done
    ((${#pid_of[@]} >= JOBS)) && sleep 1
  done
  run_one "$t" &
  pid_of[$t]=$!
done
for running in "${!pid_of[@]}"; do finish "$running"; done

((LONG)) && cat "$LOGS/table.md"
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
