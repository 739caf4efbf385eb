#!/usr/bin/env bash
# Threads and RSS of the server process holding websocket clients of the
# topic service, the time and server CPU to fan one message out to all of
# them (1,000, 10,000 and 18,000 subscribers), and the threads and RSS with
# 10,000 idle TCP connections to a TcpServer. The fan-out runs beside a Go
# topic server (bench/goref/wsref.go, net/http and the standard library
# only) in the same run, the two taking turns (WS_REPEAT times each at each
# count); the medians and their ratios are printed, with the machine's load.
# Goals: threads bounded (not one per connection), RSS under 1 GB, fan-out
# to 10,000 within 1.2x the Go server's time and at most its CPU.
# BEFORE=<another ws_bench_server> takes turns as well ("before"), to
# compare two builds in one run.
# Then the clients that stop reading: the delay of a reading subscriber
# while 100 non-readers are each sent 8 x 2 MiB (goal under 1 s), and the
# server's RSS after one connection was sent 200 "__ECHO" frames of 8 MiB
# without reading (goal: under the 64 MiB send bound plus 100 MB), and the
# server's peak RSS while 24 connections each sent 6 such frames (48 MiB of
# echoes each, past the 512 MiB bound of all connections together) without
# reading (goal: under 1 GB).
#
#   bench/ws_bench.sh                    # 1000, 10000 and 18000 subscribers, 10 rounds
#   CONNS=5000 ROUNDS=20 bench/ws_bench.sh      # one count, 20 rounds
#   TCP_CONNS=10000                      # the idle TCP connections
#   WS_TYPE=net.ws.service bench/ws_bench.sh   # the websocket side on a plug-in
#                                              # ("net.ws.serv.v2023" too)
#   CASES=slow bench/ws_bench.sh         # only the slow readers ("fanout",
#                                        # "tcp", "slow"; all by default)
#   NONREADERS=100 ECHO_FRAMES=200 ECHO_MIB=8   # the slow readers' sizes
#   ECHO_FLOOD_CONNS=24 ECHO_FLOOD_FRAMES=6     # the many echoing non-readers
#   BEFORE=/work/old/build/default/bench/ws_bench_server bench/ws_bench.sh
#
# Each side needs a descriptor per connection: the script raises the soft
# limit to the hard one and fails early when that is too low. Builds
# build/default/bench/ws_bench_{server,client} when missing and the Go
# reference into a temporary directory (go: apt-get install golang-go).
set -euo pipefail
cd "$(dirname "$0")/.."

conn_counts=${CONNS:-"1000 10000 18000"}
most=0
for c in $conn_counts; do [ "$c" -gt "$most" ] && most=$c; done
tcp_conns=${TCP_CONNS:-10000}
before=${BEFORE:-}
rounds=${ROUNDS:-10}
repeat=${WS_REPEAT:-2}
server=${SERVER:-build/default/bench/ws_bench_server}
client=${CLIENT:-build/default/bench/ws_bench_client}

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((most + 200)) ]; then
  echo "ws_bench: the descriptor limit $(ulimit -n) is too low for $most connections" >&2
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

start_server() {  # [server binary]
  "${1:-$server}" ${WS_TYPE:-} >"$tmp/server.out" 2>&1 &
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

# "<median ms> <RSS MB once subscribed> <CPU ms per fan-out> <threads at
# most>" of one client run's output.
figures() {
  awk '/^fan-out/ { for (i = 1; i <= NF; ++i) if ($i == "median") m = $(i + 1) }
       /^idle, all subscribed:/ { for (i = 1; i <= NF; ++i) if ($i == "RSS") r = $(i + 1) }
       /^server CPU per fan-out:/ { c = $5 }
       /^server threads at most/ { t = $NF }
       END { print m, r, c, t }' "$1"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

if [[ " $cases " == *" fanout "* ]]; then
  declare -A res
  sides="ours Go"
  [ -z "$before" ] || sides="ours before Go"
  for conns in $conn_counts; do
    for k in $(seq "$repeat"); do
      for side in $sides; do
        echo "== $side (${WS_TYPE:-topic service}), $conns subscribers, turn $k, load $(cut -d' ' -f1-3 /proc/loadavg)"
        case $side in
          ours) start_server ;;
          before) start_server "$before" ;;
          Go) start_go ;;
        esac
        "$client" ws "$http_addr" "$conns" "$server_pid" "$rounds" | tee "$tmp/run.txt"
        [ -n "${VERBOSE:-}" ] && [ "$side" != Go ] && grep workers "$tmp/server.out" | tail -3
        stop_server
        res["$conns $side"]+="$(figures "$tmp/run.txt");"
      done
    done
  done
  echo
  echo "medians (load at the end $(cut -d' ' -f1-3 /proc/loadavg)):"
  printf '%-12s %-7s %12s %10s %14s %9s\n' subscribers server "fan-out ms" "CPU ms" "RSS MB" threads
  med() { median $(echo "${res["$1 $2"]}" | tr ';' '\n' | awk -v k="$3" 'NF { print $k }'); }
  for conns in $conn_counts; do
    for side in $sides; do
      printf '%-12s %-7s %12s %10s %14s %9s\n' "$conns" "$side" "$(med "$conns" "$side" 1)" \
        "$(med "$conns" "$side" 3)" "$(med "$conns" "$side" 2)" "$(med "$conns" "$side" 4)"
    done
  done
  for conns in $conn_counts; do
    for side in $sides; do
      [ "$side" = Go ] && continue
      awk -v n="$conns" -v s="$side" -v o="$(med "$conns" "$side" 1)" -v g="$(med "$conns" Go 1)" \
        -v oc="$(med "$conns" "$side" 3)" -v gc="$(med "$conns" Go 3)" 'BEGIN {
        r = (g > 0) ? o / g : 0; c = (gc > 0) ? oc / gc : 0;
        printf "%s subscribers, %s/Go: fan-out time %.2fx, CPU %.2fx", n, s, r, c;
        if (n == 10000) printf " (goal: at most 1.2x and 1.0x) %s", (r <= 1.2 && c <= 1.0) ? "met" : "not met";
        printf "\n" }'
    done
  done
  echo
fi

if [[ " $cases " == *" tcp "* ]]; then
  start_server
  "$client" tcp "$tcp_addr" "$tcp_conns" "$server_pid"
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
