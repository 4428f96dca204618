#!/usr/bin/env bash
# Installs the npm packages the end-to-end tests drive into .node-peers/
# (git-ignored). Re-running is cheap: npm skips an up-to-date tree.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS="$ROOT/.node-peers"
MANIFEST="$ROOT/tests/node-peers/package.json"
[[ -f "$MANIFEST" ]] || exit 0
mkdir -p "$PEERS"
if ! cmp -s "$MANIFEST" "$PEERS/package.json" || [[ ! -d "$PEERS/node_modules" ]]; then
  cp "$MANIFEST" "$PEERS/package.json"
  (cd "$PEERS" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi
