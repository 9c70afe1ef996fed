#!/usr/bin/env bash
# The browser scenarios (frontend/e2e) in WebKitGTK, the engine of the Linux window: the
# player in browser mode, WebKitWebDriver driving tests/gtk/webkit_browser.cpp on a display
# of this run's own (Xvfb and openbox), the pointer and keys through the X server.
#
#   BUILD_DIR=build tests/webkit/run.sh [scenario files...]
#
# Without files, the scenarios listed below run. The others ask for what WebKitGTK's driver
# cannot do (intercepting requests, emulating media features, resizing the page).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
[[ $BUILD_DIR = /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
SCENARIOS=(
  e2e/favorites.test.js e2e/offline-storage.test.js e2e/player-extras.test.js
  e2e/queue.test.js e2e/resume.test.js e2e/site-drop.test.js
)
source "$ROOT/tests/support/x11.sh"
require_tools "webkit scenarios" Xvfb xdotool import WebKitWebDriver node dbus-run-session
RUN_DIR="$(mktemp -d)"
# A bare X server: the browser's one undecorated window takes the keyboard focus from the
# scenarios themselves, and no window manager stands between the pointer and the page.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$RUN_DIR/display" 2>"$RUN_DIR/xvfb.log" &
XVFB_PID=$!
trap 'kill "$XVFB_PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$RUN_DIR"' EXIT
wait_until 30 test -s "$RUN_DIR/display" || { echo "webkit scenarios: Xvfb did not start" >&2; cat "$RUN_DIR/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$RUN_DIR/display")"
unset WAYLAND_DISPLAY
cd "$ROOT/frontend"
export ONYX_BIN_DIR="$BUILD_DIR/bin" ONYX_E2E_ENGINE=webkit
(($#)) || set -- "${SCENARIOS[@]}"
# A session bus of the run's own: without one, WebKit's first look for it (GLib starting
# one) now and then left the browser's main thread waiting for good, before any window.
dbus-run-session -- node --test --test-concurrency=1 "$@"

