#!/usr/bin/env bash
# Builds the server users run, as scripts/run.sh builds it (the release
# configuration's `pellixcore` target alone), and runs the black-box smoke
# of it (tests/release_smoke/release_smoke.py): the start, a chat turn, a
# team turn and a scheduled run with the scripted ACP agent, the stop, and
# the quits at once on SIGTERM and on the host's death, the server's exit
# status judged at every stop. Run by scripts/test.sh after the tests; needs
# what scripts/setup.sh installs (node and the npm peers among it).
#   scripts/release-smoke.sh [--keep]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
cmake --preset release >/dev/null
. ./scripts/build-jobs.sh
cmake --build --preset release --target pellixcore -j "$BUILD_JOBS"
exec python3 tests/release_smoke/release_smoke.py "$@" \
  "$ROOT/build/release/src/quroui_app/pellixcore"
