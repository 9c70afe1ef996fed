#!/usr/bin/env bash
# The media server against references measured in the same run:
#   1. wrk, 8 connections, 64 KiB ranges of a cached 10 MB file: our server vs nginx
#      (sendfile on) serving the same file. Requests/s, p99; goal ratio >= 0.8.
#   2. Pass-through of an uncached track: via our server vs straight from the demo site.
#      Time to first byte of ranged requests (goal: < 2 ms added) and throughput of a
#      1 GiB stream (goal ratio >= 0.9).
#   3. Our server's resident memory while that 1 GiB passes through (goal: flat, under
#      16 MiB of growth).
# Needs BIN (the release binaries: onyx-demo-site, onyx_media_serve_bench), nginx, wrk,
# curl, awk. Exits 1 when a goal is missed or a tool is missing.
set -uo pipefail
BIN="${BIN:-$(cd "$(dirname "$0")/.." && pwd)/build-release/bin}"
WRK_SECONDS="${WRK_SECONDS:-5}"
TTFB_REQUESTS="${TTFB_REQUESTS:-200}"

for tool in nginx wrk curl awk; do
  if ! command -v "$tool" >/dev/null; then
    echo "media_bench: $tool not found (./dev setup installs it)"
    exit 1
  fi
done
for exe in onyx-demo-site onyx_media_serve_bench; do
  if [[ ! -x $BIN/$exe ]]; then
    echo "media_bench: $BIN/$exe missing (build the release first: ./dev bench)"
    exit 1
  fi
done

WORK="$(mktemp -d /tmp/onyx-media-bench.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Arithmetic and comparisons on decimal figures.
calc() { awk "BEGIN { printf \"$1\", ($2) }"; }
holds() { awk "BEGIN { exit !($1) }"; }

# Waits for the first line of a file written by a starting process.
first_line() {
  for _ in $(seq 100); do
    if [[ -s $1 ]]; then
      head -n1 "$1"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# nginx workers may run as another user: the files must be readable by anyone.
chmod 755 "$WORK"
mkdir -p "$WORK/cache/audio" "$WORK/nginx"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$WORK/cache/audio/cached10m.wav"
chmod -R a+rX "$WORK/cache"

"$BIN/onyx-demo-site" --port 0 --tracks 4 --big-mb 1024 >"$WORK/site.url" 2>"$WORK/site.log" &
PIDS+=($!)
SITE="$(first_line "$WORK/site.url")" || { echo "media_bench: demo site did not start"; exit 1; }

"$BIN/onyx_media_serve_bench" "$WORK/cache" "$SITE" >"$WORK/media.url" 2>"$WORK/media.log" &
MEDIA_PID=$!
PIDS+=($MEDIA_PID)
MEDIA="$(first_line "$WORK/media.url")" || { echo "media_bench: media server did not start"; exit 1; }

# nginx cannot tell a port that the system picked: try random ones until one is free.
write_nginx_conf() {
  [[ $(id -u) == 0 ]] && echo "user root;"
  echo "worker_processes auto;"
  echo "daemon off;"
  echo "pid $WORK/nginx/nginx.pid;"
  echo "error_log $WORK/nginx/error.log;"
  echo "events { worker_connections 1024; }"
  echo "http {"
  echo "  access_log off;"
  echo "  sendfile on;"
  echo "  tcp_nopush on;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $WORK/nginx/$t;"; done
  echo "  server {"
  echo "    listen 127.0.0.1:$1;"
  echo "    location / { root $WORK/cache/audio; }"
  echo "  }"
  echo "}"
}
NGINX=""
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 40000))
  write_nginx_conf "$port" >"$WORK/nginx/nginx.conf"
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
  pid=$!
  for _ in $(seq 50); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/cached10m.wav"; then
      NGINX="http://127.0.0.1:$port"
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -n $NGINX ]]; then
    PIDS+=("$pid")
    break
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
[[ -n $NGINX ]] || { echo "media_bench: nginx did not start: $(cat "$WORK/nginx/stderr")"; exit 1; }

# Prints PASS or FAIL for an awk condition and remembers a failure.
verdict() {
  if holds "$1"; then
    echo PASS
  else
    echo FAIL
    echo 1 >"$WORK/failed"
  fi
}

# --- 1. cached ranges: ours vs nginx --------------------------------------------------
cat >"$WORK/range.lua" <<'LUA'
-- Every request a different 64 KiB range of the 10 MiB file, spread over all of it.
local n = 0
request = function()
  n = n + 1
  local start = ((n * 7919) % 160) * 65536
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. start .. "-" .. (start + 65535)})
end
LUA
check_range() {
  local code
  code="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Range: bytes=65536-131071' "$1")"
  [[ $code == "206 65536" ]] || { echo "media_bench: $1 answered '$code' to a 64 KiB range"; exit 1; }
}
check_range "$MEDIA/audio/cached10m"
check_range "$NGINX/cached10m.wav"

# "req/s p99-ms" of one wrk run; 0 req/s when any reply was not 2xx.
run_wrk() {
  wrk -t4 -c8 -d"${WRK_SECONDS}s" --latency -s "$WORK/range.lua" "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
               ms = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v }
    /Non-2xx/ { bad = 1 }
    END { if (bad) rps = 0; printf "%s %.3f\n", rps, ms }'
}
# Alternating runs, the best of two each, so that a burst of other load on the machine
# does not decide the ratio.
best_ours="0 0"
best_nginx="0 0"
for _ in 1 2; do
  r="$(run_wrk "$MEDIA/audio/cached10m")"
  holds "${r%% *} > ${best_ours%% *}" && best_ours=$r
  r="$(run_wrk "$NGINX/cached10m.wav")"
  holds "${r%% *} > ${best_nginx%% *}" && best_nginx=$r
done
read -r ours_rps ours_p99 <<<"$best_ours"
read -r nginx_rps nginx_p99 <<<"$best_nginx"
ratio="$(calc %.2f "$nginx_rps > 0 ? $ours_rps / $nginx_rps : 0")"
echo "cached file, 64 KiB ranges of 10 MiB, wrk -c8 -t4, ${WRK_SECONDS}s (best of 2):"
printf '  media server  %10.0f req/s   p99 %7.3f ms\n' "$ours_rps" "$ours_p99"
printf '  nginx         %10.0f req/s   p99 %7.3f ms\n' "$nginx_rps" "$nginx_p99"
echo "  ratio $ratio (goal >= 0.8) $(verdict "$ratio >= 0.8")"

# --- 2. pass-through: time to first byte ----------------------------------------------
TRACK="$(curl -s "$SITE/api/tracks?sort=newest&page=1" | grep -o '"id": *"[a-z0-9]*"' | grep -v bigtrack |
  head -n1 | sed 's/.*"\([a-z0-9]*\)"$/\1/')"
[[ -n $TRACK ]] || { echo "media_bench: no track on the demo site"; exit 1; }
# Median time to first byte, in ms, of ranged requests over one kept-alive connection.
ttfb() {
  local url=$1 args=()
  for _ in $(seq "$TTFB_REQUESTS"); do args+=(-o /dev/null "$url"); done
  curl -s -H 'Range: bytes=0-65535' -w '%{http_code} %{time_starttransfer}\n' "${args[@]}" >"$WORK/ttfb"
  if awk '$1 != 206 { bad = 1 } END { exit !bad }' "$WORK/ttfb"; then
    echo "media_bench: $url answered other than 206" >&2
    return 1
  fi
  awk '{ print $2 * 1000 }' "$WORK/ttfb" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
direct_ttfb="$(ttfb "$SITE/api/stream/$TRACK")" || exit 1
ours_ttfb="$(ttfb "$MEDIA/audio/$TRACK")" || exit 1
added="$(calc %.3f "$ours_ttfb - $direct_ttfb")"
echo "pass-through of an uncached track, time to first byte (median of $TTFB_REQUESTS ranged requests):"
printf '  straight from the site %7.3f ms, through the media server %7.3f ms\n' "$direct_ttfb" "$ours_ttfb"
echo "  added $added ms (goal < 2 ms) $(verdict "$added < 2")"

# --- 3. pass-through: throughput and memory -------------------------------------------
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$MEDIA_PID/status"; }
speed() {  # bytes/s of one whole download of the 1 GiB track
  curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}\n' "$1" |
    awk '$1 != 200 || $2 != 1073741824 { print "media_bench: bad download: " $0 > "/dev/stderr"; exit 1 } { print $3 }'
}
rss_before="$(rss_kib)"
: >"$WORK/rss"
(
  while kill -0 "$MEDIA_PID" 2>/dev/null; do
    rss_kib >>"$WORK/rss"
    sleep 0.05
  done
) &
SAMPLER=$!
# Alternating, the best of two each, as above.
direct_speed=0
ours_speed=0
for _ in 1 2; do
  s="$(speed "$SITE/api/stream/bigtrack")" || exit 1
  holds "$s > $direct_speed" && direct_speed=$s
  s="$(speed "$MEDIA/audio/bigtrack")" || exit 1
  holds "$s > $ours_speed" && ours_speed=$s
done
kill "$SAMPLER" 2>/dev/null
wait "$SAMPLER" 2>/dev/null
rss_max="$(sort -n "$WORK/rss" | tail -n1)"
tratio="$(calc %.2f "$ours_speed / $direct_speed")"
echo "pass-through of a 1 GiB uncached track, whole (best of 2):"
printf '  straight from the site %8.0f MiB/s, through the media server %8.0f MiB/s\n' \
  "$(calc %f "$direct_speed / 1048576")" "$(calc %f "$ours_speed / 1048576")"
echo "  ratio $tratio (goal >= 0.9) $(verdict "$tratio >= 0.9")"
growth="$(calc %.1f "($rss_max - $rss_before) / 1024")"
printf '  media server RSS %.1f MiB before, %.1f MiB at most while streaming\n' \
  "$(calc %f "$rss_before / 1024")" "$(calc %f "$rss_max / 1024")"
echo "  growth $growth MiB (goal: flat, < 16 MiB) $(verdict "$growth < 16")"

[[ -e $WORK/failed ]] && exit 1
exit 0
