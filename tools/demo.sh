#!/usr/bin/env bash
# Runs the player on the bundled demo catalogue: starts the demo site on a free port,
# then the player pointed at it — the native window when a display is there, otherwise
# browser mode, printing the page URL. Ctrl+C stops both.
# Usage: tools/demo.sh BIN_DIR [--tracks N]
set -euo pipefail
BIN="${1:?usage: demo.sh BIN_DIR}"
shift || true
TRACKS=120
while (($#)); do
  case "$1" in
    --tracks) TRACKS="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

# The demo keeps its own data folders, so it never touches a real profile.
DATA="${ONYX_DEMO_DATA:-${TMPDIR:-/tmp}/onyxplayer-demo}"
mkdir -p "$DATA/config" "$DATA/cache"

site_out=$(mktemp)
player_pid=""
site_pid=""
cleanup() {
  trap - INT TERM EXIT
  [[ -n $player_pid ]] && kill -TERM "$player_pid" 2>/dev/null && wait "$player_pid" 2>/dev/null
  [[ -n $site_pid ]] && kill -TERM "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null
  rm -f "$site_out"
}
trap cleanup INT TERM EXIT

"$BIN/onyx-demo-site" --port 0 --tracks "$TRACKS" >"$site_out" &
site_pid=$!
for _ in $(seq 1 100); do
  [[ -s $site_out ]] && break
  sleep 0.1
done
SITE_URL=$(head -n1 "$site_out")
[[ $SITE_URL == http://* ]] || { echo "demo site did not start" >&2; exit 1; }
echo "demo catalogue: $SITE_URL ($TRACKS tracks)"

export ONYX_PLAYER_SITE_URL="$SITE_URL"
export XDG_CONFIG_HOME="$DATA/config" XDG_CACHE_HOME="$DATA/cache"
mode=(--browser)
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]] && [[ -z ${ONYX_DEMO_BROWSER:-} ]]; then
  mode=()
fi
if ((${#mode[@]})); then
  echo "no display: running in browser mode; open the URL below"
fi
"$BIN/onyxplayer" "${mode[@]}" &
player_pid=$!
wait "$player_pid" || true
player_pid=""
