#!/usr/bin/env bash
# Sets up the machine, builds the server (the release configuration's
# `pellixcore` target alone: no tests, no benchmarks) and starts it in local
# mode on a data directory.
#   scripts/run.sh [data dir]        (default: the checkout's .data)
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/run.sh [DATA_DIR]

Sets up the machine, builds the server and starts it in local mode on
127.0.0.1 with an ephemeral port (announced on standard output).

  DATA_DIR   where the server keeps its database, logs and settings; a
             relative path is taken from the current folder. Default: the
             checkout's .data folder. Made private (0700) when created.
  -h, --help this text
EOF
}

case "${1-}" in
  -h | --help)
    usage
    exit 0
    ;;
  -*)
    echo "run.sh: unknown option: $1" >&2
    usage >&2
    exit 2
    ;;
esac
if [ "$#" -gt 1 ]; then
  echo "run.sh: at most one data directory" >&2
  usage >&2
  exit 2
fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/clone-owner.sh" "$ROOT" run.sh
# Resolved before the script moves into the checkout: the caller's folder
# is the one a relative path names.
DATA_DIR="${1:-$ROOT/.data}"
case "$DATA_DIR" in
  /*) ;;
  *) DATA_DIR="$PWD/$DATA_DIR" ;;
esac
cd "$ROOT"
./scripts/setup.sh --server
cmake --preset release >/dev/null
. ./scripts/build-jobs.sh
cmake --build --preset release --target pellixcore -j "$BUILD_JOBS"
# Private from the start: the database holds credentials.
(umask 077 && mkdir -p -- "$DATA_DIR")
exec "$ROOT/build/release/src/quroui_app/pellixcore" --local --host 127.0.0.1 --port 0 \
  --data-dir "$DATA_DIR"
