#!/usr/bin/env bash
# Threads and RSS of the server process holding 10,000 websocket clients of
# the topic service, the time to fan one message out to all of them, and
# the threads and RSS with 10,000 idle TCP connections to a TcpServer. The
# fan-out runs beside a Go topic server (bench/goref/wsref.go, net/http and
# the standard library only) in the same run, the two taking turns
# (WS_REPEAT times each); the medians and their ratio are printed.
# Goals: threads bounded (not one per connection), RSS under 1 GB, fan-out
# within 1.5x the Go server's time.
# Then the clients that stop reading: the delay of a reading subscriber
# while 100 non-readers are each sent 8 x 2 MiB (goal under 1 s), and the
# server's RSS after one connection was sent 200 "__ECHO" frames of 8 MiB
# without reading (goal: under the 64 MiB send bound plus 100 MB), and the
# server's peak RSS while 24 connections each sent 6 such frames (48 MiB of
# echoes each, past the 512 MiB bound of all connections together) without
# reading (goal: under 1 GB).
#
#   bench/ws_bench.sh                    # 10000 connections, 10 fan-out rounds
#   CONNS=5000 ROUNDS=20 bench/ws_bench.sh
#   WS_TYPE=net.ws.service bench/ws_bench.sh   # the websocket side on a plug-in
#                                              # ("net.ws.serv.v2023" too)
#   CASES=slow bench/ws_bench.sh         # only the slow readers ("fanout",
#                                        # "tcp", "slow"; all by default)
#   NONREADERS=100 ECHO_FRAMES=200 ECHO_MIB=8   # the slow readers' sizes
#   ECHO_FLOOD_CONNS=24 ECHO_FLOOD_FRAMES=6     # the many echoing non-readers
#
# Each side needs a descriptor per connection: the script raises the soft
# limit to the hard one and fails early when that is too low. Builds
# build/default/bench/ws_bench_{server,client} when missing and the Go
# reference into a temporary directory (go: apt-get install golang-go).
set -euo pipefail
cd "$(dirname "$0")/.."

conns=${CONNS:-10000}
rounds=${ROUNDS:-10}
repeat=${WS_REPEAT:-2}
server=${SERVER:-build/default/bench/ws_bench_server}
client=${CLIENT:-build/default/bench/ws_bench_client}

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((conns + 200)) ]; then
  echo "ws_bench: the descriptor limit $(ulimit -n) is too low for $conns connections" >&2
  exit 1
fi
if [ ! -x "$server" ] || [ ! -x "$client" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target ws_bench_server ws_bench_client
fi

if ! command -v go >/dev/null 2>&1; then
  echo "ws_bench: go is missing (apt-get install golang-go)" >&2
  exit 1
fi

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

GOCACHE=${GOCACHE:-$tmp/gocache} GO111MODULE=off go build -o "$tmp/wsref" bench/goref/wsref.go

start_server() {
  "$server" ${WS_TYPE:-} >"$tmp/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1200); do  # up to 60 s on a loaded machine
    grep -q '^tcp ' "$tmp/server.out" 2>/dev/null && break
    sleep 0.05
  done
  http_addr=$(sed -n 's/^listening //p' "$tmp/server.out")
  tcp_addr=$(sed -n 's/^tcp //p' "$tmp/server.out")
  [ -n "$http_addr" ] || { echo "ws_bench: the server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
  echo "server pid $server_pid: threads $(awk '/^Threads:/{print $2}' /proc/$server_pid/status) at start"
}

start_go() {
  "$tmp/wsref" 127.0.0.1:0 >"$tmp/go.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q '^listening ' "$tmp/go.out" 2>/dev/null && break
    sleep 0.05
  done
  http_addr=$(sed -n 's/^listening //p' "$tmp/go.out")
  [ -n "$http_addr" ] || { echo "ws_bench: the Go server did not start" >&2; cat "$tmp/go.out" >&2; exit 1; }
  echo "Go server pid $server_pid: threads $(awk '/^Threads:/{print $2}' /proc/$server_pid/status) at start"
}

stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""; }

cases=${CASES:-fanout tcp slow}

# "<median ms> <RSS MB once subscribed>" of one client run's output.
figures() {
  awk '/^fan-out/ { for (i = 1; i <= NF; ++i) if ($i == "median") m = $(i + 1) }
       /^idle, all subscribed:/ { for (i = 1; i <= NF; ++i) if ($i == "RSS") r = $(i + 1) }
       END { print m, r }' "$1"
}

if [[ " $cases " == *" fanout "* ]]; then
  ours=() theirs=()
  for k in $(seq "$repeat"); do
    echo "== ${WS_TYPE:-topic service}, turn $k"
    start_server
    "$client" ws "$http_addr" "$conns" "$server_pid" "$rounds" | tee "$tmp/ours.txt"
    [ -n "${VERBOSE:-}" ] && grep workers "$tmp/server.out" | tail -3
    stop_server
    ours+=("$(figures "$tmp/ours.txt")")
    echo "== Go, turn $k"
    start_go
    "$client" ws "$http_addr" "$conns" "$server_pid" "$rounds" | tee "$tmp/go.txt"
    stop_server
    theirs+=("$(figures "$tmp/go.txt")")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
  om=$(median $(printf '%s\n' "${ours[@]}" | cut -d' ' -f1))
  orss=$(median $(printf '%s\n' "${ours[@]}" | cut -d' ' -f2))
  gm=$(median $(printf '%s\n' "${theirs[@]}" | cut -d' ' -f1))
  grss=$(median $(printf '%s\n' "${theirs[@]}" | cut -d' ' -f2))
  echo
  echo "fan-out median: ours $om ms, Go $gm ms; RSS once subscribed: ours $orss MB, Go $grss MB"
  awk -v o="$om" -v g="$gm" 'BEGIN { r = (g > 0) ? o / g : 0;
    printf "fan-out time ours/Go: %.2fx (goal: at most 1.5x) %s\n", r, (r <= 1.5) ? "met" : "not met" }'
  echo
fi

if [[ " $cases " == *" tcp "* ]]; then
  start_server
  "$client" tcp "$tcp_addr" "$conns" "$server_pid"
  [ -n "${VERBOSE:-}" ] && grep workers "$tmp/server.out" | tail -2
  stop_server
fi

if [[ " $cases " == *" slow "* ]]; then
  start_server
  "$client" slowsub "$http_addr" "$server_pid" "${NONREADERS:-100}"
  stop_server
  start_server
  "$client" echoflood "$http_addr" "$server_pid" "${ECHO_FRAMES:-200}" "${ECHO_MIB:-8}"
  stop_server
  start_server
  "$client" echoflood "$http_addr" "$server_pid" "${ECHO_FLOOD_FRAMES:-6}" "${ECHO_MIB:-8}" \
    "${ECHO_FLOOD_CONNS:-24}"
  stop_server
fi
true
