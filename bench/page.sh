#!/usr/bin/env bash
# The page in headless Chromium at 10,000 tracks: first build of the list, redraw, search keystroke, memory.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT/frontend"
ONYX_BIN_DIR="${BIN:-$ROOT/build-release/bin}" npm run --silent bench
