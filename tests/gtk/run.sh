#!/usr/bin/env bash
# The native window's tests: a real X server (Xvfb), a real window manager (openbox, so
# windows are closed, minimised and resized as a user would) and a fresh D-Bus session per
# scenario. Uses the shell's test double (onyx-shell-gtk-double) and, when it has been
# built, the player itself against the demo site.
#
#   BUILD_DIR=build tests/gtk/run.sh [scenario...]
#
# Screenshots land in $BUILD_DIR/screenshots/. Exit status 0 when every check passed.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/tests/support/x11.sh"
use_build_dir build
DOUBLE="$BIN/onyx-shell-gtk-double"
PLAYER="$BIN/onyxplayer"
DEMO_SITE="$BIN/onyx-demo-site"
SHOTS="$BUILD_DIR/screenshots"
TITLE="ONYXVEIL Player"
SELF="$ROOT/tests/gtk/run.sh"

# ---------------------------------------------------------------- helpers

window_ids() {
  local w
  for w in $(xdotool search --name "^${TITLE}\$" 2>/dev/null); do
    # GTK's hidden group leader carries the program's name too; it is no window of ours.
    [[ $(xprop -id "$w" WM_CLIENT_LEADER 2>/dev/null) == *"# $(printf '0x%x' "$w")" ]] && continue
    echo "$w"
  done
}
one_window() { [[ $(window_ids | wc -l) -eq 1 ]]; }
two_windows() { [[ $(window_ids | wc -l) -eq 2 ]]; }
win_attr() { xwininfo -id "$1" 2>/dev/null | sed -n "s/^ *$2: *//p"; }
map_state() { win_attr "$1" "Map State"; }
all_viewable() {
  local wid
  for wid in $(window_ids); do [[ $(map_state "$wid") == IsViewable ]] || return 1; done
}

# The window's inside shows more than its plain background: text, logo and lines.
page_painted() {
  import -window "$1" "$WORK/inside.png" 2>/dev/null || return 1
  [[ $(convert "$WORK/inside.png" -format '%k' info: 2>/dev/null) -gt 200 ]]
}

# descendant_named PID COMM: the first process below PID whose command name is COMM.
descendant_named() {
  local queue=("$1") p child
  while ((${#queue[@]})); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(ps -o pid= --ppid "$p"); do
      [[ $(ps -o comm= -p "$child") == "$2" ]] && { echo "$child"; return; }
      queue+=("$child")
    done
  done
}

# ends_cleanly PID LOG HOW: after HOW, the double ends with status 0 and has run its stop
# hook on the main thread.
ends_cleanly() {
  wait_exit "$1" 120
  check "$3 ends the program with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  check "$3 runs the stop hook on the main thread" has_line "$2" "double: stopped on main thread"
}

show_log() {
  echo "  ---- $1 (last lines)"
  grep -v -e '^dbus-daemon' -e '^ALSA lib' -e '^AL lib' "$1" 2>/dev/null | tail -n 40 | sed 's/^/  | /'
}

# A default browser that only writes down what it was asked to open.
install_fake_browser() {
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  cat >"$WORK/browser.sh" <<EOS
#!/bin/sh
printf '%s\n' "\$1" >>"$WORK/opened.txt"
EOS
  chmod +x "$WORK/browser.sh"
  cat >"$XDG_DATA_HOME/applications/onyx-test-browser.desktop" <<EOS
[Desktop Entry]
Type=Application
Name=Test Browser
Exec=$WORK/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOS
  cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOS
[Default Applications]
x-scheme-handler/http=onyx-test-browser.desktop
x-scheme-handler/https=onyx-test-browser.desktop
EOS
}

# Fresh per-user folders for one scenario.
fresh_home() {
  WORK="$TOP/$1"
  mkdir -p "$WORK"/{home,data,config,cache,runtime,cwd}
  chmod 700 "$WORK/runtime"
  export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config"
  export XDG_CACHE_HOME="$WORK/cache" XDG_RUNTIME_DIR="$WORK/runtime"
  install_fake_browser
}

# ---------------------------------------------------------------- scenarios (inside a D-Bus session)

# The bridge from the page's side: calls, rejections, events, media from 127.0.0.1, storage.
scenario_bridge() {
  local log="$WORK/bridge.log"
  for run in 1 2; do
    ONYX_DOUBLE_PAGE=test "$DOUBLE" 2>"$log.$run" &
    local pid=$!
    if ! wait_until 180 has_line "$log.$run" "double: report"; then
      fail "run $run: the test page reported"
      show_log "$log.$run"
      kill -TERM "$pid"; wait_exit "$pid" 30
      return
    fi
    if has_line "$log.$run" "double: report PASS"; then ok "run $run: page-side bridge checks"; else fail "run $run: page-side bridge checks"; fi
    grep -F "double: report FAIL" "$log.$run" | sed 's/^/  | /'
    if ((run == 1)); then
      check "local storage starts empty" has_line "$log.$run" 'double: report storage=null'
      check "the page's Media Session shows in the desktop's media controls (MPRIS)" \
        has_line "$log.$run" "double: media controls org.mpris.MediaPlayer2."
      grep -o 'double: media controls .*' "$log.$run" | head -n 1 | sed 's/^double: /  info /'
      check "the start hook ran on its own thread" has_line "$log.$run" "double: startup on another thread"
      check "an undecodable event payload is dropped and logged" has_line "$log.$run" "gtk shell: event bad dropped"
      check "the browser opened the track page" wait_until 30 has_line "$WORK/opened.txt" "http://127.0.0.1:9/track/a%20b%2Fc"
      check "a file: URL is refused" has_line "$log.$run" "gtk shell: not opening file:///etc/passwd"
      check "nothing but the track page was opened" test "$(wc -l <"$WORK/opened.txt")" -eq 1
    else
      check "local storage kept from the first run" has_line "$log.$run" 'double: report storage="seen"'
    fi
    wmctrl -c "$TITLE"
    ends_cleanly "$pid" "$log.$run" "run $run: closing the window"
  done
}

# The window itself with the real page: size, place, minimum, screenshot, second launch, close.
scenario_window() {
  local log="$WORK/window.log" second="$WORK/second.log"
  "$DOUBLE" 2>"$log" &
  local pid=$!
  check "the window opens" wait_until 120 one_window || { show_log "$log"; kill -TERM "$pid"; wait_exit "$pid" 30; return; }
  local wid
  wid=$(window_ids)
  check "the page called Init and then LoadLibrary" wait_until 120 has_line "$log" "double: call LoadLibrary"
  check "the page loads covers from the media server on 127.0.0.1" wait_until 60 has_line "$log" "double: media GET /tok/cover/t1"
  check "initial size 1240x800" test "$(win_attr "$wid" Width)x$(win_attr "$wid" Height)" = "1240x800"
  local x y
  x=$(win_attr "$wid" "Absolute upper-left X"); y=$(win_attr "$wid" "Absolute upper-left Y")
  check "centred on the 1600x1000 screen (at $x,$y)" test $((x - 180)) -ge -40 -a $((x - 180)) -le 40 -a $((y - 100)) -ge -40 -a $((y - 100)) -le 40
  check "dark frame requested" bash -c "xprop -id $wid _GTK_THEME_VARIANT | grep -q '\"dark\"'"
  local wmclass
  wmclass=$(xprop -id "$wid" WM_CLASS | sed -n 's/.*= "\([^"]*\)", "\([^"]*\)"/\2/p')
  check "WM_CLASS ($wmclass) matches the desktop file" grep -qx "StartupWMClass=$wmclass" "$ROOT/packaging/com.onyxveil.Player.desktop"

  check "the page has painted" wait_until 120 page_painted "$wid"
  if compgen -G "/dev/dri/renderD*" >/dev/null; then
    echo "  info this machine has a DRM render node: WebKit's accelerated renderer stays"
  else
    check "without a GPU the page is drawn without hardware acceleration" \
      has_line "$log" "no DRM render node in /dev/dri: the page is drawn without hardware acceleration"
  fi
  sleep 1  # the cover images, which arrive last
  mkdir -p "$SHOTS"
  import -window root "$SHOTS/native-window.png"
  echo "  info screenshot: $SHOTS/native-window.png"

  xdotool windowsize "$wid" 400 300
  check "the window cannot be made smaller than 900x600" wait_until 10 bash -c \
    "[[ \$(xwininfo -id $wid | sed -n 's/^ *Width: *//p') -eq 900 && \$(xwininfo -id $wid | sed -n 's/^ *Height: *//p') -eq 600 ]]"
  xdotool windowsize "$wid" 1400 900
  check "the window can be made larger (1400x900)" wait_until 10 bash -c \
    "[[ \$(xwininfo -id $wid | sed -n 's/^ *Width: *//p') -eq 1400 && \$(xwininfo -id $wid | sed -n 's/^ *Height: *//p') -eq 900 ]]"

  xdotool windowminimize "$wid"
  check "minimised" wait_until 10 bash -c "[[ \$(xwininfo -id $wid | sed -n 's/^ *Map State: *//p') != IsViewable ]]"
  local started=$SECONDS status
  (cd "$WORK/cwd" && timeout 60 "$DOUBLE" one "two words" 2>"$second")
  status=$?
  echo "  info second launch took about $((SECONDS - started)) s"
  check "a second launch exits 0 (got $status)" test "$status" -eq 0
  check "the second launch opened no window of its own" bash -c "! grep -q 'double: startup' '$second'"
  check "the first instance got the arguments and working folder" \
    has_line "$log" "double: second launch args=[\"one\",\"two words\"] cwd=$WORK/cwd on another thread"
  check "the first window is restored" wait_until 20 bash -c "[[ \$(xwininfo -id $wid | sed -n 's/^ *Map State: *//p') == IsViewable ]]"
  check "the first window is the active one" wait_until 20 bash -c "[[ \$(xdotool getactivewindow 2>/dev/null) == $wid ]]"
  check "still one window" one_window

  wmctrl -c "$TITLE"
  ends_cleanly "$pid" "$log" "closing the window"
  ((FAILED)) && show_log "$log"
}

# The end of a session (SIGTERM) closes the window the ordinary way.
scenario_sigterm() {
  local log="$WORK/sigterm.log"
  "$DOUBLE" 2>"$log" &
  local pid=$!
  check "the window opens" wait_until 120 one_window
  check "the page has started" wait_until 120 has_line "$log" "double: call Init"
  kill -TERM "$pid"
  ends_cleanly "$pid" "$log" "SIGTERM"
  ((FAILED)) && show_log "$log"
}

# The page's process dies: the window stays and loads the page again, which starts afresh.
scenario_crash() {
  local log="$WORK/crash.log"
  "$DOUBLE" 2>"$log" &
  local pid=$!
  check "the page has started" wait_until 120 has_line "$log" "double: call Init"
  local web
  web=$(descendant_named "$pid" WebKitWebProces)
  check "the page runs in a process of its own" test -n "$web"
  [[ -n $web ]] && kill -KILL "$web"
  check "the page's death is logged" wait_until 60 has_line "$log" "gtk shell: the page's process ended (crashed)"
  check "the page is loaded again and starts afresh" wait_until 120 bash -c "[[ \$(grep -c 'double: call Init' '$log') -ge 2 ]]"
  wmctrl -c "$TITLE"
  ends_cleanly "$pid" "$log" "closing the reloaded page's window"
  ((FAILED)) && show_log "$log"
}

# The desktop's media controls (MPRIS on the session bus), as media keys and panels use them.
mpris_player() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null | grep -o '"org\.mpris\.MediaPlayer2\.[^"]*"' | tr -d '"' | head -n 1
}
mpris_get() { # mpris_get INTERFACE PROPERTY
  gdbus call --session --dest "$MPRIS" --object-path /org/mpris/MediaPlayer2 \
    --method org.freedesktop.DBus.Properties.Get "$1" "$2" 2>/dev/null
}
mpris_status_is() { [[ $(mpris_get org.mpris.MediaPlayer2.Player PlaybackStatus) == *"'$1'"* ]]; }
# gdbus quotes a text with ' unless it holds one.
mpris_title_is() {
  local meta
  meta=$(mpris_get org.mpris.MediaPlayer2.Player Metadata)
  [[ $meta == *"'xesam:title': <'$1'>"* || $meta == *"'xesam:title': <\"$1\">"* ]]
}
found_mpris_player() { MPRIS=$(mpris_player); [[ -n $MPRIS ]]; }
# The titles of the library's first tracks, in the site's order (the list's default order).
library_title() {
  node -e 'const l = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(l.tracks[Number(process.argv[2])].title)' \
    "$XDG_CONFIG_HOME/OnyxPlayer-dev/library.json" "$1"
}

# A double-click on the first row plays it; the desktop's media controls show it and move
# the page on to the next track.
media_controls() {
  local wid=$1 first second
  first=$(library_title 0) second=$(library_title 1)
  # The first row of the list, in the window's default size.
  xdotool mousemove --window "$wid" 450 217 click --repeat 2 --delay 80 1
  check "a double-click on a row starts playback, shown on the session bus (MPRIS)" wait_until 60 found_mpris_player
  [[ -n ${MPRIS:-} ]] || return
  echo "  info media controls: $MPRIS"
  check "the media player is this program's" test "${MPRIS#org.mpris.MediaPlayer2.com.onyxveil.Player.}" != "$MPRIS"
  check "its identity is \"$TITLE\"" bash -c "[[ \$(gdbus call --session --dest '$MPRIS' --object-path /org/mpris/MediaPlayer2 --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 Identity) == *\"'$TITLE'\"* ]]"
  check "PlaybackStatus is Playing" wait_until 30 mpris_status_is Playing
  check "it shows the first row's track (\"$first\")" wait_until 30 mpris_title_is "$first"
  gdbus call --session --dest "$MPRIS" --object-path /org/mpris/MediaPlayer2 \
    --method org.mpris.MediaPlayer2.Player.Next >/dev/null
  check "Next over D-Bus moves the page to the next track (\"$second\")" wait_until 30 mpris_title_is "$second"
  check "and it plays" wait_until 30 mpris_status_is Playing
  gdbus call --session --dest "$MPRIS" --object-path /org/mpris/MediaPlayer2 \
    --method org.mpris.MediaPlayer2.Player.Pause >/dev/null
  check "Pause over D-Bus pauses the page" wait_until 30 mpris_status_is Paused
}

# The player itself on the demo site, when both have been built.
scenario_player() {
  local log="$WORK/player.log" site="$WORK/site.txt"
  "$DEMO_SITE" --port 0 --tracks 24 >"$site" 2>"$WORK/site.log" &
  local site_pid=$!
  wait_until 60 test -s "$site" || { fail "the demo site started"; kill -TERM "$site_pid"; return; }
  export ONYX_PLAYER_SITE_URL
  ONYX_PLAYER_SITE_URL=$(head -n 1 "$site")
  "$PLAYER" 2>"$log" &
  local pid=$!
  check "the player's window opens" wait_until 120 one_window
  check "the page was answered and loaded the library from the site" \
    wait_until 120 test -s "$XDG_CONFIG_HOME/OnyxPlayer-dev/library.json"
  local wid
  wid=$(window_ids)
  check "the page has painted" wait_until 120 page_painted "$wid"
  sleep 1  # the cover images, which arrive last
  mkdir -p "$SHOTS"
  import -window root "$SHOTS/onyxplayer.png"
  echo "  info screenshot: $SHOTS/onyxplayer.png"
  media_controls "$wid"
  xdotool windowminimize "$wid"
  check "minimised" wait_until 10 bash -c "[[ \$(xwininfo -id $wid | sed -n 's/^ *Map State: *//p') != IsViewable ]]"
  local started=$SECONDS status
  (cd "$WORK/cwd" && timeout 60 "$PLAYER" anything 2>"$WORK/second.log")
  status=$?
  echo "  info second launch took about $((SECONDS - started)) s"
  check "a second launch of the player exits 0 (got $status)" test "$status" -eq 0
  check "the player's window is restored" wait_until 20 bash -c "[[ \$(xwininfo -id $wid | sed -n 's/^ *Map State: *//p') == IsViewable ]]"
  check "the player's window is the active one" wait_until 20 bash -c "[[ \$(xdotool getactivewindow 2>/dev/null) == $wid ]]"
  check "still one window" one_window
  wmctrl -c "$TITLE"
  wait_exit "$pid" 120
  check "closing the player's window ends it with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  check "the stop hook ran (\"OnyxPlayer stopped\")" has_line "$log" "OnyxPlayer stopped"
  kill -TERM "$site_pid"
  wait "$site_pid" 2>/dev/null
  ((FAILED)) && show_log "$log"
}

# ---------------------------------------------------------------- scenarios without a session bus

# cmake --install puts the program, its launcher and its icons where desktops look for them.
scenario_install() {
  local prefix="$WORK/prefix"
  cmake --install "$BUILD_DIR" --prefix "$prefix" >"$WORK/install.log" 2>&1
  check "cmake --install succeeds" test $? -eq 0
  if [[ -x $PLAYER ]]; then
    check "the program is installed" test -x "$prefix/bin/onyxplayer"
    check "the window shell module is installed" test -f "$prefix/lib/onyxplayer/onyxplayer-gtk.so"
    # The installed program finds its window module: without a display it gets as far as
    # GTK's own refusal rather than failing to load the module.
    env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$prefix/bin/onyxplayer" 2>"$WORK/installed.log" >/dev/null
    check "the installed program loads its window module" grep -q 'gtk window shell: cannot open display' "$WORK/installed.log"
    # Without its module beside it the program says so and fails, rather than crashing.
    mkdir -p "$WORK/alone/bin" && cp "$prefix/bin/onyxplayer" "$WORK/alone/bin/"
    local status
    env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$WORK/alone/bin/onyxplayer" 2>"$WORK/alone.log" >/dev/null
    status=$?
    check "the program without its window module exits 1 (got $status)" test "$status" -eq 1
    check "and names the module it could not load" grep -q 'gtk window shell: load module: .*onyxplayer-gtk.so' "$WORK/alone.log"
  fi
  check "the desktop file is installed" test -f "$prefix/share/applications/com.onyxveil.Player.desktop"
  local size
  for size in 16 24 32 48 64 128 256; do
    local icon="$prefix/share/icons/hicolor/${size}x${size}/apps/com.onyxveil.Player.png"
    check "the ${size}px icon is installed and is ${size}x${size}" test "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}"
  done
  if command -v desktop-file-validate >/dev/null; then
    check "the desktop file is valid" desktop-file-validate "$prefix/share/applications/com.onyxveil.Player.desktop"
  fi
}

# No display at all, or one that cannot be reached: status 1 and one line naming the shell.
scenario_no_display() {
  local bin
  for bin in "$DOUBLE" "$PLAYER"; do
    [[ -x $bin ]] || continue
    local name
    name=$(basename "$bin")
    local err="$WORK/$name.nodisplay.log" status
    env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$bin" 2>"$err" >/dev/null
    status=$?
    check "$name without a display exits 1 (got $status)" test "$status" -eq 1
    check "$name logs one line naming the window shell and the reason" \
      test "$(grep -v '^[0-9/]* [0-9:.]* double: ' "$err" | grep -c '')" -eq 1 -a \
      "$(grep -c 'gtk window shell: cannot open display: neither WAYLAND_DISPLAY nor DISPLAY is set$' "$err")" -eq 1
    env -u WAYLAND_DISPLAY DISPLAY=:4242 timeout 60 "$bin" 2>"$err" >/dev/null
    status=$?
    check "$name with an unreachable display exits 1 (got $status)" test "$status" -eq 1
    check "$name names the display it could not open" grep -q 'gtk window shell: cannot open display (X11 :4242)$' "$err"
    [[ $name == onyx-shell-gtk-double ]] && check "the start hook never ran" bash -c "! grep -q 'double: startup' '$err'"
    ((FAILED)) && show_log "$err"
  done
}

# An unreachable session bus: no hand-over; every launch of the double runs alone and still
# works, while a second player on the same data folder refuses to run.
scenario_no_bus() {
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-such-bus"
  "$DOUBLE" 2>"$WORK/a.log" &
  local a=$!
  check "the first launch opens its window" wait_until 120 one_window
  "$DOUBLE" 2>"$WORK/b.log" &
  local b=$!
  check "a second launch runs alone with its own window" wait_until 120 two_windows
  # Both windows managed by the window manager, so it can close them.
  check "both windows are on screen" wait_until 60 all_viewable
  local wid
  for wid in $(window_ids); do wmctrl -i -c "$wid" 2>/dev/null; done
  wait_exit "$a" 120
  check "the first ends with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  wait_exit "$b" 120
  check "the second ends with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  check "both ran their stop hooks" bash -c "grep -q 'double: stopped' '$WORK/a.log' && grep -q 'double: stopped' '$WORK/b.log'"
  ((FAILED)) && { show_log "$WORK/a.log"; show_log "$WORK/b.log"; }
  [[ -x $PLAYER ]] || return
  # The player has data of its own: without the hand-over, a second one on the same data
  # folder must not run beside the first.
  export ONYX_PLAYER_SITE_URL="http://127.0.0.1:9"
  "$PLAYER" 2>"$WORK/p1.log" &
  local p1=$!
  check "the player's first launch opens its window" wait_until 120 one_window
  timeout 60 "$PLAYER" >/dev/null 2>"$WORK/p2.log"
  local status=$?
  check "a second player on the same data folder exits 1 (got $status)" test "$status" -eq 1
  check "and says another instance uses the data folder" \
    has_line "$WORK/p2.log" "another instance uses this data folder ($XDG_CONFIG_HOME/OnyxPlayer-dev)"
  check "still one window" one_window
  wmctrl -c "$TITLE"
  wait_exit "$p1" 120
  check "the first player ends with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  ((FAILED)) && { show_log "$WORK/p1.log"; show_log "$WORK/p2.log"; }
}

# ---------------------------------------------------------------- driver

if [[ ${1:-} == --scenario ]]; then
  # Inside the scenario's own environment (and D-Bus session, where it has one).
  TOP=$2
  fresh_home "$3"
  "scenario_$3"
  exit $FAILED
fi

require_tools tests/gtk Xvfb openbox wmctrl xdotool xwininfo xprop dbus-run-session dbus-send gdbus node import convert identify cmake
[[ -x $DOUBLE ]] || { echo "tests/gtk: $DOUBLE not built (needs gtk4 and webkitgtk-6.0)" >&2; exit 1; }

TOP=$(mktemp -d /tmp/onyx-gtk-tests.XXXXXX)
cleanup() {
  stop_display
  # WebKit's helper processes may still be writing their caches for a moment.
  rm -rf "$TOP" 2>/dev/null || { sleep 2; rm -rf "$TOP"; }
}
trap cleanup EXIT

start_display tests/gtk "$TOP"
# Keep the logs readable: no accessibility bus in these short sessions.
export GTK_A11Y=none NO_AT_BRIDGE=1
# No leak check here: fontconfig's caches, JavaScriptCore's VM and the unloaded Mesa driver
# keep memory for the process's life, and LeakSanitizer cannot follow their stacks well
# enough to tell them from ours. ONYX_GTK_LEAKS=1 turns it on to read the report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=${ONYX_GTK_LEAKS:-0}"

scenarios=("$@")
if ((${#scenarios[@]} == 0)); then
  scenarios=(bridge window sigterm crash no_display no_bus install)
  if [[ -x $PLAYER && -x $DEMO_SITE ]]; then scenarios+=(player); else echo "(player scenario skipped: $PLAYER or $DEMO_SITE not built)"; fi
fi
status=0
for s in "${scenarios[@]}"; do
  echo "tests/gtk: $s"
  case $s in
    no_display | no_bus | install) env -u DBUS_SESSION_BUS_ADDRESS "$SELF" --scenario "$TOP" "$s" || status=1 ;;
    *) env -u DBUS_SESSION_BUS_ADDRESS dbus-run-session -- "$SELF" --scenario "$TOP" "$s" 2>"$TOP/$s.dbus.log" || status=1 ;;
  esac
done
if ((status == 0)); then echo "tests/gtk: all passed; screenshots in $SHOTS"; else echo "tests/gtk: FAILED"; fi
exit $status
