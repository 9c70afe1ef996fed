# Sourced by the window tests (tests/gtk/run.sh, tests/win/run.sh): their checks and a
# display of their own, a real X server (Xvfb) with a real window manager (openbox), so
# windows are closed, minimised and resized as a user would.

# use_build_dir DEFAULT: BUILD_DIR (DEFAULT when unset) made absolute, from the tree's top
# (ROOT), and BIN the folder of its programs.
use_build_dir() {
  BUILD_DIR="${BUILD_DIR:-$1}"
  [[ $BUILD_DIR = /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
  BIN="$BUILD_DIR/bin"
}

FAILED=0
ok() { printf '  ok   %s\n' "$*"; }
fail() { printf '  FAIL %s\n' "$*"; FAILED=1; }
check() { # check "what" command...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# wait_until SECONDS command...: polls the command until it succeeds or time runs out.
wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
lacks_line() { ! grep -qF -- "$2" "$1" 2>/dev/null; }

# wait_exit PID SECONDS: waits for a child and sets EXIT_STATUS (124 when it outlived the limit).
wait_exit() {
  local pid=$1 limit=$2
  if wait_until "$limit" bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid"
    EXIT_STATUS=$?
  else
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    EXIT_STATUS=124
  fi
}

# require_tools LABEL TOOL...: ends the run when a tool is missing.
require_tools() {
  local label=$1 tool; shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$label: $tool is missing (./dev setup installs it)" >&2; exit 1; }
  done
}

# start_display LABEL FOLDER: a 1600x1000 X server and openbox on it for this run, their
# logs in FOLDER; exports DISPLAY. Ends the run when either does not come up.
XVFB_PID="" WM_PID=""
start_display() {
  local label=$1 dir=$2
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  XVFB_PID=$!
  wait_until 30 test -s "$dir/display" || { echo "$label: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$dir/display")"
  unset WAYLAND_DISPLAY
  openbox >"$dir/openbox.log" 2>&1 &
  WM_PID=$!
  wait_until 30 wmctrl -m >/dev/null 2>&1 || { echo "$label: openbox did not start" >&2; exit 1; }
}

# stop_display: ends the window manager and the X server (from the run's exit trap).
stop_display() {
  [[ -n $WM_PID ]] && kill "$WM_PID" 2>/dev/null
  [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
  wait 2>/dev/null
}
