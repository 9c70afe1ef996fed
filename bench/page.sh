#!/usr/bin/env bash
# The page at 10,000 tracks in headless Chromium and in WebKitGTK, side by side: first build of
# the list beside plain rows, redraw, search keystroke, memory.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT/frontend"
ONYX_BIN_DIR="${BIN:-$ROOT/build-release/bin}" npm run --silent bench
