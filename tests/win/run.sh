#!/usr/bin/env bash
# The Windows window's tests under Wine: a real X server (Xvfb), a window manager (openbox)
# and one Wine prefix for the run. Wine has no WebView2 runtime; the runtime double built
# in this tree (webview2_double.cpp) is registered in its place where a window must open,
# and left out where the missing runtime is the point.
#
#   BUILD_DIR=build-win tests/win/run.sh [scenario...]
#
# The test programs come from BUILD_DIR; PLAYER (OnyxPlayer.exe) and INSTALLER may come from
# another tree (./dev test: the optimised build and its installer).
#
# Screenshots land in build/screenshots/ (the Linux build folder, beside the GTK window's).
# Exit status 0 when every check passed.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/tests/support/x11.sh"
use_build_dir build-win
DOUBLE="$BIN/onyx-shell-win-double.exe"
PLAYER="${PLAYER:-$BIN/OnyxPlayer.exe}"
CHECKER="$BIN/onyx-resources-check.exe"
INSTALLER="${INSTALLER:-$BUILD_DIR/OnyxPlayer-Setup.exe}"
RUNTIME_DOUBLE="$BUILD_DIR/webview2-double"
SHOTS="${SHOTS:-$ROOT/build/screenshots}"
TITLE="ONYXVEIL Player"
LOADER="${WINE64_LOADER:-/usr/lib/wine/wine64}"
RUNTIME_ID='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
CLIENT_KEY="HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\$RUNTIME_ID"
UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.onyxveil.Player'

# ---------------------------------------------------------------- helpers

show_log() {
  echo "  ---- $1 (last lines)"
  tail -n 40 "$1" 2>/dev/null | sed 's/^/  | /'
}
wine() { "$LOADER" "$@"; }
winpath() { echo "Z:${1//\//\\}"; }
window_ids() { xdotool search --name "^${TITLE}\$" 2>/dev/null; }
win_attr() { [[ -n $1 ]] && timeout 5 xwininfo -id "$1" 2>/dev/null | sed -n "s/^ *$2: *//p"; }
viewable() { [[ $(win_attr "$1" "Map State") == IsViewable ]]; }
# The top-level windows titled like ours, whatever their size.
count_windows() { window_ids | while read -r w; do viewable "$w" && echo "$w"; done | wc -l; }

install_runtime_double() { # install_runtime_double VERSION
  local dir="$TOP/runtime"
  copy_runtime_double "$dir/$1"
  wine reg add "$CLIENT_KEY" /v pv /d "$1" /f >/dev/null 2>&1
  wine reg add "$CLIENT_KEY" /v location /d "$(winpath "$dir")" /f >/dev/null 2>&1
}
# Waits for a window titled like ours to show; DLG is its id.
dialog_shown() {
  wait_until 120 bash -c "[[ -n \$(xdotool search --name '^${TITLE}\$' 2>/dev/null) ]]" || return 1
  DLG=$(window_ids | head -n 1)
  wait_until 20 viewable "$DLG"
  sleep 1
}
# Presses "Beenden" in the dialog as a user would, through its access key, with a real key
# press (XTEST) in the focused dialog. A key sent to the window as an X event is taken by
# Wine as pressed and never let go: the next dialog of the run then answers by itself.
decline() {
  xdotool windowactivate --sync "$1" 2>/dev/null
  xdotool key b
}
# Every place a runtime can be registered: the client and client-state keys, per user and
# per machine, in both registry views (WOW6432Node is the 32-bit one).
has_uninstall_entry() { wine reg query "$UNINSTALL_KEY" /v DisplayName >/dev/null 2>&1; }
remove_runtime() {
  local root node kind
  for root in HKCU HKLM; do
    for node in Software Software\\WOW6432Node; do
      for kind in Clients ClientState; do
        wine reg delete "$root\\$node\\Microsoft\\EdgeUpdate\\$kind\\$RUNTIME_ID" /f >/dev/null 2>&1
      done
    done
  done
  return 0
}
# copy_runtime_double FOLDER: the double's library laid out in FOLDER as a version's folder.
copy_runtime_double() {
  mkdir -p "$1/EBWebView/x64"
  cp "$RUNTIME_DOUBLE/120.0.0.0/EBWebView/x64/EmbeddedBrowserWebView.dll" "$1/EBWebView/x64/"
}

# ---------------------------------------------------------------- scenarios

# The shell's COM glue against the runtime double: environment and controller, page
# requests, calls and their answers, events, navigation and new windows.
scenario_glue() {
  install_runtime_double 120.0.0.0
  local log="$TOP/glue.log" page="$TOP/glue-page.txt" src="https://app.onyxplayer.invalid/index.html"
  cat >"$page" <<EOF
post $src {"id":1,"op":"Init","args":[]}
wait 2
post $src {"id":2,"op":"CacheTrack","args":["abc"]}
post $src {"id":"s","op":"ClearCache"}
post $src {"id":4,"op":"Broken","args":[]}
post $src {"id":5,"op":"NoSuchOp","args":[]}
post $src {"id":6,"op":5}
post $src {"op":"Init"}
post https://evil.example/ {"id":7,"op":"Init","args":[]}
post $src {"id":8,"op":"OpenTrackPage","args":["x"]}
post $src {"id":9,"op":"EmitBad","args":[]}
wait 9
navigate-user https://example.com/elsewhere
newwindow-user http://127.0.0.1:9/new
newwindow https://popup.example/
EOF
  ONYX_WV2_DOUBLE_PAGE="$page" wine "$DOUBLE" >"$log" 2>&1 &
  local pid=$!
  check "the page played its part" wait_until 120 has_line "$log" "wv2double: page done"
  check "the runtime was asked for an environment (installed runtime, own profile folder)" \
    has_line "$log" 'wv2double: environment check=1 type=0 options=none data=C:\users\'
  check "the profile folder is the program's own" has_line "$log" '\AppData\Local\com.onyxveil.Player\WebView2'
  check "the web view was made for our window" has_line "$log" 'wv2double: controller for window "ONYXVEIL Player"'
  check "the web view's background is #050302" has_line "$log" "wv2double: background #050302 alpha 255"
  check "the web view fills the window (1240x800)" has_line "$log" "wv2double: bounds 1240x800"
  for s in webmessages=1 statusbar=0 devtools=0 contextmenus=0 hostobjects=0 zoom=0; do
    check "setting $s" has_line "$log" "wv2double: setting $s"
  done
  check "requests to the page's host are intercepted" has_line "$log" "wv2double: filter https://app.onyxplayer.invalid/* context 0"
  check "the page is loaded from the fixed host" has_line "$log" "wv2double: navigate $src"
  check "index.html is served as HTML with the content security policy" \
    grep -qE "wv2double: GET $src -> 200 text/html; charset=utf-8 [1-9][0-9]* bytes csp" "$log"
  check "an unknown file is 404" has_line "$log" "wv2double: GET https://app.onyxplayer.invalid/no-such-file.js -> 404"
  check "a POST is refused" has_line "$log" "wv2double: POST $src -> 404"
  check "an escaped slash is refused" has_line "$log" "wv2double: GET https://app.onyxplayer.invalid/assets%2Fx.js -> 404"
  check "a bad escape is refused" has_line "$log" "wv2double: GET https://app.onyxplayer.invalid/%zz -> 404"
  check "the start hook ran on its own thread" has_line "$log" "double: startup on another thread"
  check "calls run on their own threads" has_line "$log" "double: call Init [] on another thread"
  check "Init is answered with its result" \
    has_line "$log" 'wv2double: to page {"id":1,"ok":true,"result":{"startupError":"","mediaBaseURL":"http://127.0.0.1:9/tok"'
  check "an event emitted during a call reaches the started page" \
    has_line "$log" 'wv2double: to page {"event":"cache:track","payload":"t1"}'
  check "an error answer rejects with its message" has_line "$log" 'wv2double: to page {"id":2,"ok":false,"error":"not found on server"}'
  check "a string id is echoed, no result is null" has_line "$log" 'wv2double: to page {"id":"s","ok":true,"result":null}'
  check "a result that is not JSON becomes an error" has_line "$log" 'wv2double: to page {"id":4,"ok":false,"error":"Broken: result is not valid JSON"}'
  check "an unknown operation is refused" has_line "$log" 'wv2double: to page {"id":5,"ok":false,"error":"unknown operation NoSuchOp"}'
  check "a malformed call is answered with its fault" has_line "$log" 'wv2double: to page {"id":6,"ok":false,"error":"bad call: op must be a non-empty string"}'
  check "a call without an id is logged, not run" has_line "$log" "webview2 shell: call Init without an id ignored"
  check "a message from another origin is ignored" has_line "$log" "webview2 shell: message from https://evil.example/ ignored: not the page"
  check "and never answered" lacks_line "$log" '"id":7'
  check "a file: URL is not opened" has_line "$log" "webview2 shell: not opening file:///C:/windows/win.ini"
  check "an undecodable event payload is dropped and logged" has_line "$log" "webview2 shell: event bad dropped"
  check "the track page went to the browser" wait_until 30 has_line "$TOP/opened.txt" "http://127.0.0.1:9/track/a%20b%2Fc"
  check "navigating away is cancelled" has_line "$log" "wv2double: navigation to https://example.com/elsewhere cancelled"
  check "and the link opens in the browser" wait_until 30 has_line "$TOP/opened.txt" "https://example.com/elsewhere"
  check "a new window is never opened" has_line "$log" "wv2double: new window http://127.0.0.1:9/new handled"
  check "a window the user asked for opens in the browser" wait_until 30 has_line "$TOP/opened.txt" "http://127.0.0.1:9/new"
  check "a pop-up the page opened by itself goes nowhere" bash -c "! grep -q popup.example '$TOP/opened.txt' && grep -q 'new window https://popup.example/ handled' '$log'"
  xdotool search --name "^${TITLE}\$" >/dev/null && wmctrl -c "$TITLE"
  wait_exit "$pid" 60
  check "closing the window ends the program with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  check "the web view was closed" has_line "$log" "wv2double: closed"
  check "the stop hook ran on the main thread" has_line "$log" "double: stopped on main thread"
  ((FAILED)) && show_log "$log"
}

# window_checks PROGRAM LOG SHOT: the window of PROGRAM (the shell double or the player) on
# the runtime double: its title, size and place, minimum size, a screenshot (SHOT), a second
# launch from another folder that ends at once and restores the first window, and closing
# it. The second launch's output goes to LOG.second.
window_checks() {
  local bin=$1 log=$2 shot=$3 second="$2.second"
  wine "$bin" >"$log" 2>&1 &
  local pid=$!
  check "the window opens, titled \"$TITLE\"" wait_until 120 bash -c "[[ -n \$(xdotool search --name '^${TITLE}\$' 2>/dev/null) ]]"
  local wid
  wid=$(window_ids | head -n 1)
  [[ -z $wid ]] && { show_log "$log"; kill "$pid"; wait_exit "$pid" 30; return; }
  wait_until 30 viewable "$wid"
  check "the web view fills the window" wait_until 30 has_line "$log" "wv2double: bounds 1240x800"
  check "initial inside size 1240x800" test "$(win_attr "$wid" Width)x$(win_attr "$wid" Height)" = "1240x800"
  local x y
  x=$(win_attr "$wid" "Absolute upper-left X"); y=$(win_attr "$wid" "Absolute upper-left Y")
  check "centred on the 1600x1000 screen (at $x,$y)" test $((x - 180)) -ge -40 -a $((x - 180)) -le 40 -a $((y - 100)) -ge -40 -a $((y - 100)) -le 40
  sleep 1
  mkdir -p "$SHOTS"
  import -window root "$SHOTS/$shot"
  echo "  info screenshot: $SHOTS/$shot"
  # Wine passes no minimum size to the X window manager, so the X window itself may shrink;
  # what counts is the Windows window, whose inside the web view's bounds show.
  xdotool windowsize "$wid" 400 300
  check "asked for 400x300, the window keeps 900x600" wait_until 10 has_line "$log" "wv2double: bounds 900x600"
  check "and never went below it" lacks_line "$log" "wv2double: bounds 400x"
  xdotool windowsize "$wid" 1400 900
  check "the window can be made larger (1400x900)" wait_until 10 has_line "$log" "wv2double: bounds 1400x900"

  xdotool windowminimize "$wid"
  check "minimised" wait_until 10 bash -c "[[ \$(xwininfo -id $wid | sed -n 's/^ *Map State: *//p') != IsViewable ]]"
  mkdir -p "$TOP/cwd"
  local started=$SECONDS status
  (cd "$TOP/cwd" && timeout 60 "$LOADER" "$bin" one "two words" >"$second" 2>&1)
  status=$?
  echo "  info second launch took about $((SECONDS - started)) s"
  check "a second launch exits 0 (got $status)" test "$status" -eq 0
  check "a second launch ends within 10 s" test $((SECONDS - started)) -le 10
  check "the second launch loaded no web view of its own" lacks_line "$second" "wv2double:"
  check "the first window is restored" wait_until 20 viewable "$wid"
  check "still one window" test "$(count_windows)" -eq 1

  wmctrl -c "$TITLE"
  wait_exit "$pid" 60
  check "closing the window ends the program with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
}

# missing_runtime_checks PROGRAM LOG SHOT: with no runtime registered, the German dialog
# comes before any window (a screenshot, SHOT); declining it ends the program with the log
# line and status 1.
missing_runtime_checks() {
  local bin=$1 log=$2 shot=$3
  remove_runtime
  wine "$bin" >"$log" 2>&1 &
  local pid=$!
  check "a dialog titled \"$TITLE\" appears" dialog_shown
  check "it is a dialog, not the window (smaller than 900 wide)" test "$(win_attr "$DLG" Width)" -lt 900
  mkdir -p "$SHOTS"
  import -window root "$SHOTS/$shot"
  echo "  info screenshot: $SHOTS/$shot"
  decline "$DLG"
  wait_exit "$pid" 60
  check "declining ends the program with status 1 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 1
  check "one log line names the window shell and the reason" \
    has_line "$log" "webview2 window shell: installation declined: the WebView2 runtime is not installed"
}

# The window itself, with the shell double: what the window_checks check, and the second
# launch's arguments and folder reaching the first instance.
scenario_window() {
  install_runtime_double 120.0.0.0
  local log="$TOP/window.log"
  window_checks "$DOUBLE" "$log" windows-window.png
  check "the first instance got the arguments and working folder" \
    has_line "$log" "double: second launch args=[\"one\",\"two words\"] cwd=$(winpath "$TOP/cwd")"
  check "the second launch ran no start hook" lacks_line "$log.second" "double: startup"
  check "the stop hook ran on the main thread" has_line "$log" "double: stopped on main thread"
  ((FAILED)) && show_log "$log"
}

# No runtime, with the shell double: the hooks never run.
scenario_missing_runtime() {
  local log="$TOP/missing.log"
  missing_runtime_checks "$DOUBLE" "$log" windows-missing-runtime.png
  check "the start and stop hooks never ran" bash -c "! grep -q 'double: st' '$log'"
  ((FAILED)) && show_log "$log"
}

# A runtime older than 94.0.992.31 counts as missing.
scenario_old_runtime() {
  remove_runtime
  install_runtime_double 93.0.961.52
  local log="$TOP/old.log"
  wine "$DOUBLE" >"$log" 2>&1 &
  local pid=$!
  check "the dialog appears" dialog_shown
  decline "$DLG"
  wait_exit "$pid" 60
  check "declining ends with status 1 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 1
  check "the log line says the runtime is too old" \
    has_line "$log" "webview2 window shell: installation declined: the WebView2 runtime 93.0.961.52 is older than 94.0.992.31"
  check "the old runtime was never loaded" lacks_line "$log" "wv2double: environment"
  remove_runtime
  ((FAILED)) && show_log "$log"
}

# found_runtime WHAT VERSION FOLDER: the shell double started with the runtime laid out as
# the caller left it opens its web view on the runtime VERSION whose library is below
# FOLDER (a Windows path), and closes.
found_runtime() {
  local what=$1 version=$2 path=$3 log="$TOP/shape.log"
  wine "$DOUBLE" >"$log" 2>&1 &
  local pid=$!
  check "$what: the web view was made" wait_until 120 has_line "$log" "wv2double: environment"
  check "$what: runtime $version found where it lies" \
    has_line "$log" "webview2 window shell: runtime $version ($path\\EBWebView\\x64\\EmbeddedBrowserWebView.dll)"
  wait_until 30 bash -c "[[ -n \$(xdotool search --name '^${TITLE}\$' 2>/dev/null) ]]" && wmctrl -c "$TITLE"
  wait_exit "$pid" 60
  check "$what: closed with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  ((FAILED)) && show_log "$log"
  remove_runtime
}

# Every way the runtime is found as the SDK's loader finds it: the client key with and
# without its folder, the client-state key's "EBWebView" folder per machine and per user
# (32-bit view), the newest of several, and a folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER.
scenario_runtime_places() {
  remove_runtime
  local user local_app x86 clients_u clients_m state_u state_m
  user=$(ls "$WINEPREFIX/drive_c/users" | grep -v -e Public -e '^\.' | head -n 1)
  local_app="$WINEPREFIX/drive_c/users/$user/AppData/Local"
  x86="$WINEPREFIX/drive_c/Program Files (x86)"
  clients_u="HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\$RUNTIME_ID"
  clients_m="HKLM\\Software\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\$RUNTIME_ID"
  state_u="HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\$RUNTIME_ID"
  state_m="HKLM\\Software\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\$RUNTIME_ID"

  # The user's client key without "location": the standard per-user folder.
  copy_runtime_double "$local_app/Microsoft/EdgeWebView/Application/120.0.0.0"
  wine reg add "$clients_u" /v pv /d 120.0.0.0 /f >/dev/null 2>&1
  found_runtime "per-user client key, pv only" 120.0.0.0 \
    "C:\\users\\$user\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\120.0.0.0"

  # The machine's client key (32-bit view) without "location": under Program Files (x86).
  copy_runtime_double "$x86/Microsoft/EdgeWebView/Application/120.0.0.1"
  wine reg add "$clients_m" /v pv /d 120.0.0.1 /f >/dev/null 2>&1
  found_runtime "per-machine client key, pv only" 120.0.0.1 \
    "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.0.1"

  # The machine's client-state key alone, as the loader reads it.
  copy_runtime_double "$TOP/state-m/120.0.0.2"
  wine reg add "$state_m" /v EBWebView /d "$(winpath "$TOP/state-m/120.0.0.2")" /f >/dev/null 2>&1
  found_runtime "per-machine client-state key" 120.0.0.2 "$(winpath "$TOP/state-m/120.0.0.2")"

  # The user's client-state key alone, its folder written with a closing backslash.
  copy_runtime_double "$TOP/state-u/121.0.0.0"
  wine reg add "$state_u" /v EBWebView /d "$(winpath "$TOP/state-u/121.0.0.0")\\" /f >/dev/null 2>&1
  found_runtime "per-user client-state key" 121.0.0.0 "$(winpath "$TOP/state-u/121.0.0.0")"

  # A too old runtime in the client key and a usable one in the client-state key: the newer.
  copy_runtime_double "$TOP/old/93.0.961.52"
  wine reg add "$clients_u" /v pv /d 93.0.961.52 /f >/dev/null 2>&1
  wine reg add "$clients_u" /v location /d "$(winpath "$TOP/old")" /f >/dev/null 2>&1
  copy_runtime_double "$TOP/state-m/120.0.0.2"
  wine reg add "$state_m" /v EBWebView /d "$(winpath "$TOP/state-m/120.0.0.2")" /f >/dev/null 2>&1
  found_runtime "an old client key beside a new client-state key" 120.0.0.2 "$(winpath "$TOP/state-m/120.0.0.2")"

  # A registered runtime whose folder is gone does not count; another one does.
  wine reg add "$state_u" /v EBWebView /d "$(winpath "$TOP/gone/130.0.0.0")" /f >/dev/null 2>&1
  wine reg add "$clients_u" /v pv /d 120.0.0.0 /f >/dev/null 2>&1
  found_runtime "a registered folder that is gone beside one that is there" 120.0.0.0 \
    "C:\\users\\$user\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\120.0.0.0"

  # A fixed-version folder named by the environment, and nothing registered: its version
  # comes from the library's version block, and the runtime is told it is a fixed version.
  copy_runtime_double "$TOP/fixed"
  WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="$(winpath "$TOP/fixed")" found_runtime \
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER" 120.0.0.0 "$(winpath "$TOP/fixed")"
  check "the fixed-version runtime was asked as such (type 1)" has_line "$TOP/shape.log" "wv2double: environment check=1 type=1"

  # The environment names a folder without a runtime: that is the answer, even though one
  # is registered, and no installation is offered.
  install_runtime_double 120.0.0.0
  mkdir -p "$TOP/empty"
  local log="$TOP/named-empty.log" status
  WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="$(winpath "$TOP/empty")" timeout 120 "$LOADER" "$DOUBLE" >"$log" 2>&1
  status=$?
  check "a named folder without a runtime ends the program with status 1 (got $status)" test "$status" -eq 1
  check "the log line names the variable and the folder" \
    has_line "$log" "webview2 window shell: WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names $(winpath "$TOP/empty"), which holds no WebView2 runtime"
  check "the registered runtime was not used" lacks_line "$log" "wv2double: environment"
  remove_runtime
  ((FAILED)) && show_log "$log"
}

# A runtime whose library is not what it should be: the window shell says so and ends 1
# before the start hook runs.
scenario_broken_runtime() {
  remove_runtime
  local dir="$TOP/broken/120.0.0.0/EBWebView/x64"
  mkdir -p "$dir"
  cp "$WINEPREFIX/drive_c/windows/system32/version.dll" "$dir/EmbeddedBrowserWebView.dll"
  wine reg add "$CLIENT_KEY" /v pv /d 120.0.0.0 /f >/dev/null 2>&1
  wine reg add "$CLIENT_KEY" /v location /d "$(winpath "$TOP/broken")" /f >/dev/null 2>&1
  local log="$TOP/broken.log"
  timeout 120 "$LOADER" "$DOUBLE" >"$log" 2>&1
  local status=$?
  check "a runtime without its entry point ends the program with status 1 (got $status)" test "$status" -eq 1
  check "the log line names the window shell and the library" \
    grep -q 'webview2 window shell: .*EmbeddedBrowserWebView.dll has no CreateWebViewEnvironmentWithOptionsInternal' "$log"
  check "the start hook never ran" lacks_line "$log" "double: startup"
  remove_runtime
  ((FAILED)) && show_log "$log"
}

# The executable's manifest, icons and version block, read as Windows reads them.
scenario_resources() {
  local exe=$PLAYER
  [[ -f $exe ]] || { echo "  info $PLAYER not built: checking the shell double, which has the same resources"; exe=$DOUBLE; }
  wine "$CHECKER" "$(winpath "$exe")" >"$TOP/resources.log" 2>&1
  local status=$?
  grep -E '^  (ok|FAIL)' "$TOP/resources.log" | grep FAIL
  check "manifest, icon group, version block and GUI subsystem ($(grep -c '^  ok' "$TOP/resources.log") checks)" test "$status" -eq 0
}

# The player itself (OnyxPlayer.exe) on the runtime double: its window as above, its page
# served, its stop hook; then without the runtime, its dialog. The site is unreachable: the
# window does not wait for it.
scenario_player() {
  export ONYX_PLAYER_SITE_URL="http://127.0.0.1:9"
  install_runtime_double 120.0.0.0
  local log="$TOP/player.log"
  window_checks "$PLAYER" "$log" windows-player.png
  check "the player's page was served" grep -qE "wv2double: GET https://app.onyxplayer.invalid/index.html -> 200" "$log"
  check "the start hook ran (\"starting\")" grep -qE "OnyxPlayer [0-9.]+ starting" "$log"
  check "the second launch started no application of its own" bash -c "! grep -q starting '$log.second'"
  check "the stop hook ran (\"OnyxPlayer stopped\")" has_line "$log" "OnyxPlayer stopped"
  ((FAILED)) && { show_log "$log"; show_log "$log.second"; }

  log="$TOP/player-missing.log"
  missing_runtime_checks "$PLAYER" "$log" windows-player-missing-runtime.png
  check "the player never started" bash -c "! grep -qE 'starting|stopped' '$log'"
  ((FAILED)) && show_log "$log"
  unset ONYX_PLAYER_SITE_URL
}

# The installer: silent per-user install, the installed program runs; installing over and
# uninstalling a running player: one with a window is asked to close, one without (browser
# mode) makes both stop with nothing changed; silent uninstall.
scenario_installer() {
  local user local_app programs menu status
  wine "$INSTALLER" /S >"$TOP/install.log" 2>&1
  check "the silent install ends with status 0" test $? -eq 0
  user=$(ls "$WINEPREFIX/drive_c/users" | grep -v -e Public -e '^\.' | head -n 1)
  local_app="$WINEPREFIX/drive_c/users/$user/AppData/Local"
  programs="$local_app/Programs/ONYXVEIL Player"
  menu="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
  check "the program is in %LocalAppData%\\Programs\\ONYXVEIL Player" wait_until 30 test -f "$programs/OnyxPlayer.exe"
  check "with its uninstaller" test -f "$programs/Uninstall.exe"
  check "a Start-menu shortcut" bash -c "ls '$menu/' | grep -q 'ONYXVEIL Player.lnk'"
  check "an uninstall entry" has_uninstall_entry
  # The installed program answers in browser mode.
  local out="$TOP/installed-browser.txt"
  wine "$programs/OnyxPlayer.exe" --browser --no-open >"$out" 2>"$TOP/installed-browser.log" &
  local pid=$! url=""
  if wait_until 60 grep -qE '^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/' "$out"; then
    url=$(grep -oE '^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/' "$out" | head -n 1)
    check "the installed program serves its page in browser mode" bash -c "curl -sf '$url' | grep -q 'ONYXVEIL Player'"
  else
    fail "the installed program prints its page URL in browser mode"
  fi

  # Browser mode has no window to close: both stop and say so, and change nothing. The
  # uninstaller runs in place (_?=) so that its exit status is its own; that takes a folder
  # name without spaces, hence the link.
  wine "$INSTALLER" /S >>"$TOP/install.log" 2>&1
  status=$?
  check "installing over a running player without a window stops with status 2 (got $status)" test "$status" -eq 2
  ln -s "$programs" "$TOP/programs"
  wine "$TOP/programs/Uninstall.exe" /S "_?=$(winpath "$TOP/programs")" >>"$TOP/install.log" 2>&1
  status=$?
  check "uninstalling a running player without a window stops with status 2 (got $status)" test "$status" -eq 2
  check "the program stays" test -f "$programs/OnyxPlayer.exe"
  check "and so does its uninstall entry" has_uninstall_entry
  check "and its shortcut" bash -c "ls '$menu/' | grep -q 'ONYXVEIL Player.lnk'"
  check "and the player kept running" bash -c "[[ -n '$url' ]] && curl -sf '$url' | grep -q 'ONYXVEIL Player'"
  wine taskkill /F /IM OnyxPlayer.exe >/dev/null 2>&1
  wait_exit "$pid" 30
  check "the installed program has ended (got $EXIT_STATUS)" test "$EXIT_STATUS" -ne 124

  # A player with its window is asked to close: it ends as when the user closes it.
  export ONYX_PLAYER_SITE_URL="http://127.0.0.1:9"
  install_runtime_double 120.0.0.0
  local log="$TOP/installed-window.log"
  wine "$programs/OnyxPlayer.exe" >"$log" 2>&1 &
  pid=$!
  check "the installed player opens its window" wait_until 120 has_line "$log" "wv2double: bounds"
  wine "$INSTALLER" /S >>"$TOP/install.log" 2>&1
  status=$?
  check "installing over the running player ends with status 0 (got $status)" test "$status" -eq 0
  wait_exit "$pid" 60
  check "the player was closed and ended with status 0 (got $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  check "and ran its stop hook" has_line "$log" "OnyxPlayer stopped"
  ((FAILED)) && show_log "$log"

  wine "$programs/OnyxPlayer.exe" >"$log" 2>&1 &
  pid=$!
  check "the player opens its window again" wait_until 120 has_line "$log" "wv2double: bounds"
  # The user's data stays when the program goes.
  mkdir -p "$WINEPREFIX/drive_c/users/$user/AppData/Roaming/OnyxPlayer"
  echo keep >"$WINEPREFIX/drive_c/users/$user/AppData/Roaming/OnyxPlayer/keep.txt"
  wine "$programs/Uninstall.exe" /S >>"$TOP/install.log" 2>&1
  wait_exit "$pid" 60
  check "uninstalling closed the running player (status $EXIT_STATUS)" test "$EXIT_STATUS" -eq 0
  check "the silent uninstall removes the program files" wait_until 60 bash -c "[[ ! -e '$programs' ]]"
  [[ -e $programs ]] && ls -la "$programs" | sed 's/^/  | left: /'
  check "and the uninstall entry" wait_until 30 bash -c "! '$LOADER' reg query '$UNINSTALL_KEY' >/dev/null 2>&1"
  check "and the shortcut" bash -c "! ls '$menu/' 2>/dev/null | grep -q 'ONYXVEIL Player.lnk'"
  check "and keeps the user's data" test -f "$WINEPREFIX/drive_c/users/$user/AppData/Roaming/OnyxPlayer/keep.txt"
  remove_runtime
  unset ONYX_PLAYER_SITE_URL
  ((FAILED)) && show_log "$TOP/install.log"
}

# ---------------------------------------------------------------- driver

require_tools tests/win Xvfb openbox wmctrl xdotool xwininfo xprop import curl
[[ -x $LOADER ]] || { echo "tests/win: $LOADER is missing (wine64)" >&2; exit 1; }
[[ -f $DOUBLE ]] || { echo "tests/win: $DOUBLE not built (./dev windows)" >&2; exit 1; }

TOP=$(mktemp -d /tmp/onyx-win-tests.XXXXXX)
export WINEPREFIX="$TOP/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  WINEPREFIX="$TOP/wine" "${LOADER%/*}/wineserver" -k 2>/dev/null
  stop_display
  rm -rf "$TOP"
}
trap cleanup EXIT

start_display tests/win "$TOP"

wine wineboot -i >/dev/null 2>&1
# One wineserver for the whole run: each scenario starts and ends Wine processes, and a
# process started while the last one's server is shutting down can lose its windows.
"${LOADER%/*}/wineserver" -p
# A default browser that only writes down what it was asked to open.
cat >"$TOP/browser.sh" <<EOS
#!/bin/sh
printf '%s\n' "\$1" >>"$TOP/opened.txt"
EOS
chmod +x "$TOP/browser.sh"
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$TOP/browser.sh" /f >/dev/null 2>&1
touch "$TOP/opened.txt"

scenarios=("$@")
if ((${#scenarios[@]} == 0)); then
  scenarios=(resources glue window missing_runtime old_runtime runtime_places broken_runtime)
  if [[ -f $PLAYER ]]; then scenarios+=(player); else echo "(player scenario skipped: $PLAYER not built)"; fi
  if [[ -f $INSTALLER ]]; then scenarios+=(installer); else echo "(installer scenario skipped: $INSTALLER not built)"; fi
fi
status=0
for s in "${scenarios[@]}"; do
  echo "tests/win: $s"
  FAILED=0
  "scenario_$s"
  ((FAILED)) && status=1
done
if ((status == 0)); then echo "tests/win: all passed; screenshots in $SHOTS"; else echo "tests/win: FAILED"; fi
exit $status
