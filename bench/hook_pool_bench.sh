#!/usr/bin/env bash
# The hook workers under the two loads that used to make them explode:
#  - wsdrop: 10,000 websocket subscribers of "net.ws.serv.v2023" drop at
#    once (their close handlers all unsubscribe from one hub) while one more
#    client publishes to their topic every PUBLISH_MS milliseconds (10; 0
#    publishes nothing);
#  - tcpflood: 4 clients connect to a TcpServer whose receive hook echoes
#    with the direct Send, send 64 KiB without reading and close, over and
#    over for 10 s.
# Reports the server's threads during each load, and for tcpflood its most
# sockets, how soon they are all closed again and its threads 5 s after the
# clients stopped. Goals: wsdrop under 300 threads; tcpflood under 200
# threads and every socket closed within 5 s.
#
#   bench/hook_pool_bench.sh
#   CONNS=5000 SECS=5 PUBLISH_MS=0 bench/hook_pool_bench.sh
#
# Uses the programs of bench/ws_bench.sh (built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

conns=${CONNS:-10000}
secs=${SECS:-10}
publish_ms=${PUBLISH_MS:-10}
server=${SERVER:-build/default/bench/ws_bench_server}
client=${CLIENT:-build/default/bench/ws_bench_client}

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((conns + 200)) ]; then
  echo "hook_pool_bench: the descriptor limit $(ulimit -n) is too low for $conns connections" >&2
  exit 1
fi
if [ ! -x "$server" ] || [ ! -x "$client" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target ws_bench_server ws_bench_client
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
  "$server" "$@" >"$tmp/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1200); do  # up to 60 s on a loaded machine
    grep -q '^tcp ' "$tmp/server.out" 2>/dev/null && break
    sleep 0.05
  done
  http_addr=$(sed -n 's/^listening //p' "$tmp/server.out")
  tcp_addr=$(sed -n 's/^tcp //p' "$tmp/server.out")
  [ -n "$http_addr" ] || { echo "hook_pool_bench: the server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
}

stop_server() {
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

start_server net.ws.serv.v2023
"$client" wsdrop "$http_addr" "$conns" "$server_pid" "$publish_ms"
stop_server

start_server
"$client" tcpflood "$tcp_addr" 4 "$server_pid" "$secs"
grep -q 'Too many open files' "$tmp/server.out" && echo "the server ran out of descriptors"
stop_server
