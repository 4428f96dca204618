#!/usr/bin/env bash
# Runs the server's self-check (`pellixcore doctor`) on the data directory
# scripts/run.sh uses: the agents it finds on PATH, the managed runtime, the
# database. Builds the server first when it is not built yet.
#   scripts/doctor.sh [data dir]     (default: the checkout's .data, as run.sh)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/clone-owner.sh" "$ROOT" doctor.sh
DATA_DIR="${1:-$ROOT/.data}"
case "$DATA_DIR" in
  /*) ;;
  *) DATA_DIR="$PWD/$DATA_DIR" ;;
esac
BINARY="$ROOT/build/release/src/quroui_app/pellixcore"
if [ ! -x "$BINARY" ]; then
  cd "$ROOT"
  ./scripts/setup.sh --server
  cmake --preset release >/dev/null
  . ./scripts/build-jobs.sh
  cmake --build --preset release --target pellixcore -j "$BUILD_JOBS"
fi
exec "$BINARY" doctor --data-dir "$DATA_DIR"
