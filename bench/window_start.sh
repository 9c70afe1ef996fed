#!/usr/bin/env bash
# The native window as a user meets it: the release player started against the demo site
# under Xvfb with openbox, timed from launch until
#   - the window is mapped,
#   - the page has painted (the window shows more than its plain background),
#   - the list has painted (the first rows' numbers are on screen),
# and the memory of the window's processes (the UI process and every process below it: web,
# network), resident, 15 s after launch; for several catalogue sizes, each the median of a few
# launches with fresh data folders. At 300 and 10,000 tracks the same launches are made once
# more with GTK's own renderer choice for its UI (GSK_RENDERER=$COMPARE_GSK, default ngl), so
# the paint and the memory of the renderer the player picks stand beside it.
#
#   bench/window_start.sh                  BIN (default build-release/bin), RUNS (default 3),
#   TRACKS="20 1000" bench/window_start.sh TRACKS (default "20 300 1000 3000 10000"),
#                                          COMPARE_GSK ("" for none)
#
# The screen is read by screenshots, about ten a second, so each time is late by up to the
# time of one screenshot (printed below the table).
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${BIN:-$ROOT/build-release/bin}"
RUNS="${RUNS:-3}"
TRACKS="${TRACKS:-20 300 1000 3000 10000}"
COMPARE_GSK="${COMPARE_GSK-ngl}"
MEMORY_AT=15 # seconds after launch
TITLE="ONYXVEIL Player"
LIMIT=120 # seconds a launch may take to show its list

if [[ ${1:-} != --inside ]]; then
  for tool in Xvfb openbox dbus-run-session xdotool xwininfo wmctrl import convert; do
    command -v "$tool" >/dev/null || { echo "window_start: $tool is missing (./dev setup installs it)" >&2; exit 1; }
  done
  for f in "$BIN/onyxplayer" "$BIN/onyx-demo-site" "$BIN/../lib/onyxplayer/onyxplayer-gtk.so"; do
    [[ -e $f ]] || { echo "window_start: $f is not built" >&2; exit 1; }
  done
  TOP=$(mktemp -d /tmp/onyx-window-start.XXXXXX)
  XVFB_PID="" WM_PID=""
  cleanup() {
    [[ -n $WM_PID ]] && kill "$WM_PID" 2>/dev/null
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$TOP" 2>/dev/null || { sleep 2; rm -rf "$TOP"; }
  }
  trap cleanup EXIT
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$TOP/display" 2>"$TOP/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 300); do [[ -s $TOP/display ]] && break; sleep 0.1; done
  [[ -s $TOP/display ]] || { echo "window_start: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$TOP/display")"
  unset WAYLAND_DISPLAY
  openbox >"$TOP/openbox.log" 2>&1 &
  WM_PID=$!
  for _ in $(seq 300); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
  export GTK_A11Y=none NO_AT_BRIDGE=1
  env -u DBUS_SESSION_BUS_ADDRESS dbus-run-session -- "$0" --inside "$TOP"
  exit $?
fi

# ---------------------------------------------------------------- inside the X and D-Bus session
TOP=$2
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

window_id() {
  local w
  for w in $(xdotool search --name "^${TITLE}\$" 2>/dev/null); do
    # GTK's hidden group leader carries the program's name too.
    [[ $(xwininfo -id "$w" 2>/dev/null | sed -n 's/^ *Map State: *//p') == IsViewable ]] && { echo "$w"; return; }
  done
}

# The first rows' number cells, in the window's default size (1240x800): empty until rows
# are drawn; the text shown while loading or for an empty list sits further right.
NUMBERS="40x160+280+195"

# Colours in the whole window and in the number cells, from one screenshot.
read_screen() {
  import -window "$1" "$TOP/shot.png" 2>/dev/null || return 1
  convert "$TOP/shot.png" -format '%k ' -write info: -crop "$NUMBERS" +repage -format '%k\n' info: 2>/dev/null
}

# Resident memory in MB of a process and every process below it.
tree_rss() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (p in parent) {
        for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (q == root) { kb += rss[p]; break }
      }
      printf "%.0f", kb / 1024
    }'
}

# One launch: prints "mapped painted listed memory" (seconds after launch, MB; - where not
# reached). GSK, when given, is the UI's renderer asked for through GSK_RENDERER.
launch() {
  local tracks=$1 run=$2 gsk=${3:-} work="$TOP/$1-$2${3:+-$3}"
  mkdir -p "$work"/{home,config,cache,data,runtime}
  chmod 700 "$work/runtime"
  "$BIN/onyx-demo-site" --port 0 --tracks "$tracks" >"$work/site.txt" 2>"$work/site.log" &
  local site=$!
  for _ in $(seq 300); do [[ -s $work/site.txt ]] && break; sleep 0.1; done
  local t0 mapped=- painted=- listed=- wid="" colours numbers
  t0=$(now)
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" \
    ONYX_PLAYER_SITE_URL="$(head -n 1 "$work/site.txt")" env ${gsk:+GSK_RENDERER=$gsk} "$BIN/onyxplayer" 2>"$work/player.log" &
  local player=$!
  local end=$(($(date +%s) + LIMIT))
  while (($(date +%s) < end)) && kill -0 "$player" 2>/dev/null; do
    if [[ -z $wid ]]; then
      wid=$(window_id)
      [[ -n $wid ]] && mapped=$(minus "$(now)" "$t0")
      [[ -z $wid ]] && { sleep 0.02; continue; }
    fi
    read -r colours numbers < <(read_screen "$wid") || continue
    local t
    t=$(minus "$(now)" "$t0")
    [[ $painted == - && ${colours:-0} -gt 200 ]] && painted=$t
    [[ ${numbers:-0} -gt 8 ]] && { listed=$t; [[ $painted == - ]] && painted=$t; break; }
  done
  local mem=-
  if kill -0 "$player" 2>/dev/null; then
    sleep "$(awk -v a="$MEMORY_AT" -v b="$(minus "$(now)" "$t0")" 'BEGIN { print (a > b) ? a - b : 0 }')"
    kill -0 "$player" 2>/dev/null && mem=$(tree_rss "$player")
  fi
  wmctrl -c "$TITLE" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$player" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$player" 2>/dev/null
  wait "$player" 2>/dev/null
  kill -TERM "$site" 2>/dev/null
  wait "$site" 2>/dev/null
  echo "$mapped $painted $listed $mem"
}

median() { # the middle of the numbers given ("-" sorts last)
  printf '%s\n' "$@" | sort -g | sed -n "$(((${#} + 1) / 2))p"
}
fmt() { [[ $1 == - ]] && echo "–" || printf '%.1f s' "$1"; }

# How long one screenshot takes here: the times' resolution.
start=$(now)
xdotool search --name . >/dev/null 2>&1
import -window root "$TOP/probe.png" 2>/dev/null
convert "$TOP/probe.png" -format '%k' info: >/dev/null 2>&1
shot=$(minus "$(now)" "$start")

printf '%-14s %-15s %-18s %-15s %-22s %-18s %s\n' tracks "window mapped" "page first paint" "list painted" "paint after mapping" "list after paint" "memory at ${MEMORY_AT} s"
declare -A LIST_AFTER_PAINT=() LISTED=() MEMORY=()
FAILED=0
worst_paint=0
# One size, RUNS launches: prints the table's line and keeps the medians under the key.
measure() {
  local n=$1 gsk=${2:-} key=$1${2:+ $2}
  local ms=() ps=() ls=() pm=() lp=() mem=() m p l k
  for ((r = 1; r <= RUNS; r++)); do
    read -r m p l k < <(launch "$n" "$r" "$gsk")
    ms+=("$m") ps+=("$p") ls+=("$l") mem+=("$k")
    [[ $m != - && $p != - ]] && pm+=("$(minus "$p" "$m")")
    [[ $p != - && $l != - ]] && lp+=("$(minus "$l" "$p")")
    [[ $l == - ]] && FAILED=1
    echo "  $key tracks, launch $r: mapped $(fmt "$m"), painted $(fmt "$p"), list $(fmt "$l"), memory $k MB" >&2
  done
  printf '%-14s %-15s %-18s %-15s %-22s %-18s %s\n' "$n${gsk:+ ($gsk)}" "$(fmt "$(median "${ms[@]}")")" "$(fmt "$(median "${ps[@]}")")" \
    "$(fmt "$(median "${ls[@]}")")" "$(fmt "$(median "${pm[@]:--}")")" "$(fmt "$(median "${lp[@]:--}")")" "$(median "${mem[@]}") MB"
  LIST_AFTER_PAINT[$key]=$(median "${lp[@]:--}")
  LISTED[$key]=$(median "${ls[@]}")
  MEMORY[$key]=$(median "${mem[@]}")
  p=$(median "${pm[@]:--}")
  [[ -n $gsk ]] && return
  [[ $p == - ]] && worst_paint=- || { [[ $worst_paint != - ]] && worst_paint=$(awk -v a="$p" -v b="$worst_paint" 'BEGIN { print (a > b) ? a : b }'); }
}
for n in $TRACKS; do
  measure "$n"
  [[ -n $COMPARE_GSK && ($n == 300 || $n == 10000) ]] && measure "$n" "$COMPARE_GSK"
done
echo "medians of $RUNS launches each, times after launch; a screenshot takes $(printf '%.2f' "$shot") s here"
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "-" && a <= b) ? "met" : "MISSED" }'; }
goal() { # text, figure, bound
  local v
  v=$(verdict "$2" "$3")
  echo "goal: $1: $v"
  [[ $v == met ]] || FAILED=1
}
goal "first paint within 1 s of the window mapping (worst median $(fmt "$worst_paint"))" "$worst_paint" 1
big=${LIST_AFTER_PAINT[10000]:-}
[[ -n $big ]] && goal "list within 2 s of the first paint at 10000 tracks ($(fmt "$big"))" "$big" 2
big=${LISTED[10000]:-} mid=${LISTED[3000]:-}
if [[ -n $big && -n $mid && $big != - && $mid != - ]]; then
  ratio=$(awk -v a="$big" -v b="$mid" 'BEGIN { printf "%.2f", a / b }')
  goal "list painted at 10000 tracks within 2.5x of 3000 (${ratio}x)" "$ratio" 2.5
fi
for n in 300 10000; do
  bound=$([[ $n == 300 ]] && echo 300 || echo 450)
  mem=${MEMORY[$n]:-}
  [[ -z $mem ]] && continue
  ref=${MEMORY[$n $COMPARE_GSK]:-}
  goal "window's processes at most $bound MB at $n tracks ($mem MB${ref:+; GSK_RENDERER=$COMPARE_GSK: $ref MB})" "$mem" "$bound"
done
exit $FAILED
