#!/usr/bin/env bash
# Requests per second and p99 latency of the "db.base" resource route
# (P + "rows/list", a type-0 "$sel" answering 100 rows) measured with wrk,
# beside the same SELECT run through DBConn on as many threads (rounds
# alternate between the two; medians are reported), with the connections
# each side's pool made during the run. Goal: the route reaches at least
# half the direct rate.
#
#   . scripts/services.sh && bench/plgdb_bench.sh          # 3 rounds of 10 s, 32 connections
#   ROUNDS=5 DURATION=20 CONNS=32 THREADS=4 bench/plgdb_bench.sh
#
# Needs wrk (apt-get install wrk), curl and the MariaDB of
# scripts/services.sh; builds build/default/bench/plgdb_bench_server when
# missing. The server listens on 127.0.0.1 only and is stopped (its table
# dropped) when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-3}
duration=${DURATION:-10}
conns=${CONNS:-32}
threads=${THREADS:-4}
server=${SERVER:-build/default/bench/plgdb_bench_server}

for tool in wrk curl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "plgdb_bench: $tool is missing (apt-get install wrk curl)" >&2
    exit 1
  fi
done
if [ -z "${ZUB_MYSQL_HOST:-}" ]; then
  echo "plgdb_bench: no MariaDB settings (run . scripts/services.sh first)" >&2
  exit 1
fi
if [ ! -x "$server" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target plgdb_bench_server
fi

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$server" serve 127.0.0.1:0 >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  grep -q '^listening ' "$tmp/server.out" 2>/dev/null && break
  sleep 0.05
done
read -r _ addr path table < <(grep '^listening ' "$tmp/server.out") ||
  { echo "plgdb_bench: the server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
url="http://$addr$path"
rows=$(curl -sf "$url" | grep -o '"fid"' | wc -l)
[ "$rows" -eq 100 ] || { echo "plgdb_bench: the route answered $rows rows" >&2; exit 1; }

# One wrk run: "<requests/s> <p99 in ms>".
measure() {
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$1" | awk '
    / 99%/ { v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
             m = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v; p99 = m }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.2f\n", rps, p99 }'
}

echo "wrk: $threads threads, $conns connections, ${duration}s per run, $rounds rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-9s %12s %10s %12s\n' round path "requests/s" "p99 (ms)" "connections"
declare -a r_rps r_p99 d_rps d_p99
conns_made() { curl -sf "http://$addr/bench-conns" || echo 0; }
for r in $(seq "$rounds"); do
  c0=$(conns_made)
  read -r rps p99 < <(measure "$url")
  c1=$(conns_made)
  r_rps+=("$rps"); r_p99+=("$p99")
  printf '%-6s %-9s %12s %10s %12s\n' "$r" route "$rps" "$p99" $((c1 - c0))
  read -r rps p99 made < <("$server" direct "$table" "$duration" "$conns")
  d_rps+=("$rps"); d_p99+=("$p99")
  printf '%-6s %-9s %12s %10s %12s\n' "$r" DBConn "$rps" "$p99" "${made:--}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
rm_=$(median "${r_rps[@]}"); rp=$(median "${r_p99[@]}")
dm=$(median "${d_rps[@]}"); dp=$(median "${d_p99[@]}")
printf '%-6s %-9s %12s %10s\n' median route "$rm_" "$rp"
printf '%-6s %-9s %12s %10s\n' median DBConn "$dm" "$dp"
awk -v r="$rm_" -v d="$dm" 'BEGIN { q = (d > 0) ? r / d : 0;
  printf "route / DBConn requests/s: %.2f (goal: at least 0.5) %s\n", q, (q >= 0.5) ? "met" : "not met" }'
