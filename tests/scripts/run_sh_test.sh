#!/bin/sh
# scripts/run.sh answers --help and refuses an unknown option by itself,
# before it sets up, builds or makes any folder.
set -eu
run_sh="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
fail() { echo "run_sh_test: $*" >&2; exit 1; }

out="$("$run_sh" --help)" || fail "--help exited with $?"
case "$out" in *"Usage: scripts/run.sh [--doctor] [DATA_DIR]"*) ;; *) fail "--help printed: $out" ;; esac
status=0
"$run_sh" -h >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "-h exited with $status"
status=0
"$run_sh" --data >/dev/null 2>"$scratch/err" || status=$?
[ "$status" -eq 2 ] || fail "an unknown option exited with $status"
grep -q "unknown option: --data" "$scratch/err" || fail "no word on the unknown option"
status=0
"$run_sh" one two >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "two data directories exited with $status"
[ -z "$(ls -A "$scratch" | grep -v '^err$')" ] || fail "a folder was made: $(ls -A "$scratch")"
