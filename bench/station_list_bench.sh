#!/usr/bin/env bash
# Requests per second, p99 latency and server threads of the web service's
# "station/list" (page 1 of 100, token cookie) with 1,000 and 10,000
# stations at 64 connections, beside the same count and page queries run
# through DBHelper by 64 threads in the same run.
# Goal: the route at least half the bare queries' rate.
#
#   bench/station_list_bench.sh                    # 10 s per measurement
#   DURATION=20s CONNS=64 THREADS=4 bench/station_list_bench.sh
#
# Needs wrk and the loopback MariaDB (scripts/services.sh, sourced here);
# builds build/default/bench/station_list_bench_server when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10s}
conns=${CONNS:-64}
threads=${THREADS:-4}
server=${SERVER:-build/default/bench/station_list_bench_server}

command -v wrk >/dev/null || { echo "station_list_bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
. scripts/services.sh >/dev/null
if [ ! -x "$server" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j 3 --target station_list_bench_server
fi

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

printf '%-9s %12s %10s %8s %12s %7s\n' stations route_rps p99 threads bare_rps ratio
for n in 1000 10000; do
  "$server" serve "$n" >"$tmp/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 600); do
    grep -q '^cookie ' "$tmp/server.out" 2>/dev/null && break
    sleep 0.1
  done
  url=$(sed -n 's/^url //p' "$tmp/server.out")
  cookie=$(sed -n 's/^cookie //p' "$tmp/server.out")
  [ -n "$url" ] || { echo "station_list_bench: the server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
  wrk -t"$threads" -c"$conns" -d"$duration" --latency -H "Cookie: $cookie" "$url" >"$tmp/wrk.out" &
  wrk_pid=$!
  sleep 2
  server_threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
  wait "$wrk_pid"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  secs=${duration%s}
  bare=$("$server" bare "$n" "$conns" "$secs" | awk '/^bare_rps/ {print $2}')
  ratio=$(awk -v a="$rps" -v b="$bare" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  "$server" drop "$n"
  printf '%-9s %12s %10s %8s %12s %7s\n' "$n" "$rps" "$p99" "$server_threads" "$bare" "$ratio"
done
