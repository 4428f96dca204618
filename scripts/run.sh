#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and starts the
# server in local mode on a data directory.
#   scripts/run.sh [data dir]        (default: ./.data)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
DATA_DIR="${1:-$ROOT/.data}"
SERVER="$ROOT/build/release/src/quroui_app/pellixcore"
if [[ -x "$SERVER" ]]; then
  mkdir -p "$DATA_DIR"
  exec "$SERVER" --local --host 127.0.0.1 --port 0 --data-dir "$DATA_DIR"
fi
# The server executable is not part of the build yet: run the tests of what
# exists instead.
echo "run: the server executable is not built yet; running the test suite instead" >&2
exec ctest --preset release -j "$(nproc)"
