#!/usr/bin/env bash
# The control listener under hostile clients: 5,000 connections that send
# "POST /echo" with "Content-Length: 100000" and then one byte every 20 s
# (bodies read ahead on the I/O threads), the same with bodies of 100 MB
# (streamed by the bounded streaming workers), and 1,000 connections each
# sending about 960 KB of a header that never ends. Reports the server's
# threads and RSS, and how long "/echo" takes meanwhile on fresh
# connections. Goals: "/echo" under 1 s and fewer than 600 threads with the
# slow bodies; the endless headers cost under 100 MB.
#
#   bench/slow_body_bench.sh
#   CONNS=2000 HOLD=25 bench/slow_body_bench.sh
#
# Each side needs a descriptor per connection: the script raises the soft
# limit to the hard one and fails early when that is too low. Builds
# build/default/bench/slow_body_bench_{server,client} when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

conns=${CONNS:-5000}
header_conns=${HEADER_CONNS:-1000}
hold=${HOLD:-25}
server=${SERVER:-build/default/bench/slow_body_bench_server}
client=${CLIENT:-build/default/bench/slow_body_bench_client}

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((conns + 200)) ]; then
  echo "slow_body_bench: the descriptor limit $(ulimit -n) is too low for $conns connections" >&2
  exit 1
fi
if [ ! -x "$server" ] || [ ! -x "$client" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target slow_body_bench_server slow_body_bench_client
fi

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_server() {
  (cd "$tmp" && exec "$OLDPWD/$server") >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
  for _ in $(seq 1200); do  # up to 60 s on a loaded machine
    grep -q '^listening ' "$tmp/server.out" 2>/dev/null && break
    sleep 0.05
  done
  addr=$(sed -n 's/^listening //p' "$tmp/server.out")
  [ -n "$addr" ] || { echo "slow_body_bench: the server did not start" >&2; cat "$tmp/server.err" >&2; exit 1; }
}

stop_server() {
  [ -n "${VERBOSE:-}" ] && tail -2 "$tmp/server.err"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

echo "== $conns slow bodies of 100000 bytes (read ahead)"
start_server
"$client" slow "$addr" "$conns" "$server_pid" 100000 "$hold"
stop_server

echo "== $conns slow bodies of 100 MB (streamed)"
start_server
"$client" slow "$addr" "$conns" "$server_pid" 100000000 "$hold"
stop_server

echo "== $header_conns endless headers of 960 KB"
start_server
"$client" headers "$addr" "$header_conns" "$server_pid" 960000
stop_server

echo "== $header_conns endless headers of 60 KB (under the limit: held until the read time-out)"
start_server
"$client" headers "$addr" "$header_conns" "$server_pid" 60000
stop_server
