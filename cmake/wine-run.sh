#!/usr/bin/env bash
# Runs a Windows program under Wine's 64-bit loader (the `wine` wrapper wants the 32-bit
# half, which is not installed). The prefix is private to the build tree the program sits
# in (<build>/wine), made on first use; WINEPREFIX set by the caller wins.
set -euo pipefail
prog=$1
shift
if [[ -z ${WINEPREFIX:-} ]]; then
  dir=$(cd "$(dirname "$prog")" && pwd)
  while [[ $dir != / && ! -f $dir/CMakeCache.txt ]]; do dir=$(dirname "$dir"); done
  [[ $dir == / ]] && dir=$(cd "$(dirname "$prog")" && pwd)
  export WINEPREFIX=$dir/wine
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts in a fresh prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
loader=${WINE64_LOADER:-/usr/lib/wine/wine64}
ready=$WINEPREFIX/.onyx-ready
if [[ ! -f $ready ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # One set-up at a time: CTest starts many tests at once on a fresh prefix.
  (
    flock 9
    if [[ ! -f $ready ]]; then
      "$loader" wineboot -i >/dev/null 2>&1 || true
      # The prefix is finished only when the processes wineboot started have ended; a
      # program started while they still write it can hang for good.
      "$(dirname "$loader")/wineserver" -w || true
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$loader" "$prog" "$@"
