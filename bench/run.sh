#!/usr/bin/env bash
# Runs every benchmark against a release build: the C++ benchmark binaries, then the
# comparison scripts (bench/*.sh), each printing its figures and ratios.
# Usage: bench/run.sh [name-filter]
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-build-release}"
BIN="$ROOT/$BUILD_DIR/bin"
filter="${1:-}"
rc=0
for exe in "$BIN"/onyx_*_bench; do
  [[ -x $exe ]] || continue
  [[ -z $filter || $exe == *$filter* ]] || continue
  echo "== $(basename "$exe")"
  "$exe" || rc=1
done
for script in "$ROOT"/bench/*.sh; do
  [[ $(basename "$script") == run.sh ]] && continue
  [[ -z $filter || $script == *$filter* ]] || continue
  echo "== $(basename "$script")"
  BIN="$BIN" bash "$script" || rc=1
done
exit $rc
