#!/bin/sh
# A clone under a path with spaces configures and compiles: every path the
# CMake files write into a command line or the compiler's config file stays
# one argument. The compiles are the precompiled header (its -iquote and the
# config file's -isysroot, through the ccache launcher) and a generated
# source that gets its paths header by -include; they run with the cache
# off, since a cache hit would never start the compiler that splits a path.
# A whole build would take far longer and prove no more: these are the only
# places a path is written as text.
#
# Then, as root, the scripts refuse at once to build in a clone that belongs
# to another user, and refuse a build folder holding another user's files,
# both before they install or build anything.
#   spaced_clone_test.sh <source root>
set -eu
source_root="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "spaced_clone_test: $*" >&2; exit 1; }

clone="$scratch/My Projects/pellix core"
mkdir -p "$clone"
tar -C "$source_root" --exclude=./build --exclude=./.git --exclude=./.node-peers \
  --exclude=./.data -cf - . | tar -C "$clone" -xf -
cd "$clone"
cmake --preset release >"$scratch/configure.log" 2>&1 || {
  cat "$scratch/configure.log" >&2
  fail "configuring under a path with spaces failed"
}
CCACHE_DISABLE=1 cmake --build --preset release -j 2 --target \
  src/base/CMakeFiles/quroui_pch.dir/__/__/quroui_pch.cpp.o \
  src/base/CMakeFiles/base_test.dir/base_test_QUROUI_SOURCE_DIR.cpp.o \
  >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  fail "compiling under a path with spaces failed"
}
"$clone/scripts/run.sh" --help >/dev/null || fail "run.sh --help failed under a path with spaces"

[ "$(id -u)" -eq 0 ] || exit 0
command -v setpriv >/dev/null 2>&1 || exit 0
# Another user's clone: root is sent away before anything runs.
chown 65534:65534 "$clone"
status=0
"$clone/scripts/run.sh" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "root in another user's clone: run.sh exited with $status"
grep -q "run.sh: refusing to run as root in $clone, which belongs to nobody (uid 65534): run it as nobody" \
  "$scratch/err" || fail "root in another user's clone was told: $(cat "$scratch/err")"
[ "$(wc -l <"$scratch/err")" -eq 1 ] && [ ! -s "$scratch/out" ] ||
  fail "run.sh did more than refuse: $(cat "$scratch/out" "$scratch/err")"
status=0
"$clone/scripts/test.sh" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
[ "$status" -eq 1 ] && grep -q "test.sh: refusing to run as root" "$scratch/err" ||
  fail "root in another user's clone: test.sh exited with $status: $(cat "$scratch/err")"
# The user's own clone with root's files left in build/ by an earlier run
# as root: the user is told how to clear them instead of a failed compile.
chown -R 65534:65534 "$clone"
chmod 0755 "$scratch" "$scratch/My Projects"
chown 0:0 "$clone/build/release/quroui_clang.cfg"
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups "$clone/scripts/run.sh" --doctor \
  >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "root's files in build/: run.sh exited with $status"
grep -q "run.sh: $clone/build holds files of another user ($clone/build/release/quroui_clang.cfg, uid 0" \
  "$scratch/err" || fail "root's files in build/ were told: $(cat "$scratch/err")"
grep -q "sudo rm -rf -- '$clone/build'" "$scratch/err" || fail "no way out: $(cat "$scratch/err")"
