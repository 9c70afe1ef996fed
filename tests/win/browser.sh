#!/usr/bin/env bash
# The browser scenarios (frontend/e2e: Playwright with Linux Chromium) against the Windows
# build's OnyxPlayer.exe --browser under Wine, with the Linux build's demo site.
#
#   BUILD_DIR=build tests/win/browser.sh [scenario files...]
#
# BUILD_DIR is the Linux build (for onyx-demo-site); WIN_BUILD_DIR the Windows one.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
WIN_BUILD_DIR="${WIN_BUILD_DIR:-build-win}"
[[ $BUILD_DIR = /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
[[ $WIN_BUILD_DIR = /* ]] || WIN_BUILD_DIR="$ROOT/$WIN_BUILD_DIR"
cd "$ROOT/frontend"
export ONYX_BIN_DIR="$BUILD_DIR/bin" ONYX_PLAYER_EXE="$WIN_BUILD_DIR/bin/OnyxPlayer.exe"
if (($#)); then
  node --test --test-concurrency=1 "$@"
else
  npm run --silent e2e
fi
