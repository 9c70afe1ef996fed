#!/usr/bin/env bash
# The page in headless Chromium: list render, search redraw and memory at 10,000 tracks.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT/frontend"
ONYX_BIN_DIR="${BIN:-$ROOT/build-release/bin}" npm run --silent bench
