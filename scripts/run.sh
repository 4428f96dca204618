#!/usr/bin/env bash
# Sets up the machine, builds the server (the release configuration's
# `pellixcore` target alone: no tests, no benchmarks) and starts it in local
# mode on a data directory.
#   scripts/run.sh [data dir]        (default: ./.data)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh --server
cmake --preset release >/dev/null
. ./scripts/build-jobs.sh
cmake --build --preset release --target pellixcore -j "$BUILD_JOBS"
DATA_DIR="${1:-$ROOT/.data}"
mkdir -p "$DATA_DIR"
exec "$ROOT/build/release/src/quroui_app/pellixcore" --local --host 127.0.0.1 --port 0 \
  --data-dir "$DATA_DIR"
