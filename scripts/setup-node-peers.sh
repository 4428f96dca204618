#!/usr/bin/env bash
# Installs the npm packages the end-to-end tests drive into .node-peers/
# (git-ignored), exactly as pinned by tests/node-peers/package-lock.json.
# Re-running is cheap: nothing happens while the installed tree matches.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SRC="$ROOT/tests/node-peers"
PEERS="$ROOT/.node-peers"
[[ -f "$SRC/package.json" ]] || exit 0
mkdir -p "$PEERS"
if ! cmp -s "$SRC/package.json" "$PEERS/package.json" ||
   ! cmp -s "$SRC/package-lock.json" "$PEERS/package-lock.json" ||
   [[ ! -d "$PEERS/node_modules" ]]; then
  cp "$SRC/package.json" "$SRC/package-lock.json" "$PEERS/"
  (cd "$PEERS" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
