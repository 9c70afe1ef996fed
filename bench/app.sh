#!/usr/bin/env bash
# The whole back end in browser mode: LoadLibrary, memory and start-up time.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
node "$ROOT/bench/app_bench.mjs" "${BIN:-$ROOT/build-release/bin}" "${TRACKS:-10000}"
