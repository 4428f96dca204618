#!/usr/bin/env bash
# Which headers and templates a translation unit spends its compile time on.
#   scripts/build-profile.sh [-B BUILD_DIR] FILE.cpp...
#
# Recompiles each FILE with clang++-16 -ftime-trace, using its command from
# BUILD_DIR/compile_commands.json (default build/asan) but without the
# precompiled header, so that the headers' own cost shows; then
# scripts/time_trace.py sums the traces (parse time per header, template
# instantiation, code generation); scripts/setup.sh installs clang-16.
# The object files are thrown away; the build folder is not touched.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/asan"
if [[ "${1:-}" == -B ]]; then
  BUILD="$(cd "$2" && pwd)"
  shift 2
fi
(($#)) || { echo "usage: $0 [-B BUILD_DIR] FILE.cpp..." >&2; exit 2; }
command -v clang++-16 >/dev/null || { echo "clang++-16 missing: run scripts/setup.sh" >&2; exit 1; }

OUT="$(mktemp -d /tmp/build-profile.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT
for f in "$@"; do
  abs="$(realpath "$f")"
  # GCC's command, turned into clang's: no PCH, C++23 under its old name,
  # and libstdc++ 12's <expected> unlocked (clang 16 implements the concepts
  # it needs but does not announce them yet).
  cmd="$(python3 - "$BUILD/compile_commands.json" "$abs" <<'EOF'
import json, shlex, sys
db, want = sys.argv[1], sys.argv[2]
for e in json.load(open(db)):
    if e["file"] == want:
        args = shlex.split(e["command"])
        out, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
                continue
            if a == "-include" or a == "-o":
                skip = True
                continue
            if a in ("-Winvalid-pch",):
                continue
            out.append(a.replace("-std=c++23", "-std=c++2b"))
        print(shlex.join(out))
        break
EOF
)"
  [[ -n "$cmd" ]] || { echo "$f: not in $BUILD/compile_commands.json" >&2; continue; }
  name="$(basename "$abs" .cpp)"
  (cd "$BUILD" && eval clang++-16 -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -w \
    -ftime-trace -ftime-trace-granularity=100 $cmd -o "$OUT/$name.o")
  echo "traced $f" >&2
done
python3 "$ROOT/scripts/time_trace.py" "$OUT"/*.json
