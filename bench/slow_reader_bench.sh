#!/usr/bin/env bash
# The control listener under clients that do not read their replies (a
# 4 KiB receive buffer, nothing read), with a file server, a "db.base" list
# and a "plgs.dbs" query item on it:
#   files  4,300 connections that send "GET /files/big50m.bin" (50 MB);
#          reports the server's threads and RSS, and how long "/echo", a
#          small file and a "db.base" list take meanwhile on fresh
#          connections. Goals: under 600 threads, each under 1 s.
#   dbs    30 connections that send "GET /dbs/big" (a query over 200,000
#          rows, about 43 MB of JSON) and read only the status line;
#          reports the server's RSS while they hold their replies and after
#          they close. Goals: under 1.5 GB held, under 300 MB within 10 s
#          of their closing.
#
#   . scripts/services.sh && bench/slow_reader_bench.sh
#   CONNS=2000 DBS_CONNS=10 HOLD=30 bench/slow_reader_bench.sh
#
# Needs the MariaDB of scripts/services.sh. The server needs two
# descriptors per file connection (socket and file): the script raises the
# soft limit to the hard one and fails early when that is too low. Builds
# build/default/bench/slow_reader_bench_{server,client} when missing. The
# server listens on 127.0.0.1 only and is stopped (its tables dropped) when
# the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

conns=${CONNS:-4300}
dbs_conns=${DBS_CONNS:-30}
hold=${HOLD:-20}
server=${SERVER:-build/default/bench/slow_reader_bench_server}
client=${CLIENT:-build/default/bench/slow_reader_bench_client}

if [ -z "${ZUB_MYSQL_HOST:-}" ]; then
  echo "slow_reader_bench: no MariaDB settings (run . scripts/services.sh first)" >&2
  exit 1
fi
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((2 * conns + 200)) ]; then
  echo "slow_reader_bench: the descriptor limit $(ulimit -n) is too low for $conns connections" >&2
  exit 1
fi
if [ ! -x "$server" ] || [ ! -x "$client" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target slow_reader_bench_server slow_reader_bench_client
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
  for _ in $(seq 2400); do  # up to 120 s: the tables are filled first
    grep -q '^listening ' "$tmp/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  addr=$(sed -n 's/^listening //p' "$tmp/server.out")
  [ -n "$addr" ] || { echo "slow_reader_bench: the server did not start" >&2; cat "$tmp/server.err" >&2; exit 1; }
}

stop_server() {
  [ -n "${VERBOSE:-}" ] && tail -2 "$tmp/server.err"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

echo "== $conns clients that do not read GET /files/big50m.bin"
start_server
"$client" files "$addr" "$conns" "$server_pid" "$hold"
stop_server

echo "== $dbs_conns clients that do not read GET /dbs/big"
start_server
"$client" dbs "$addr" "$dbs_conns" "$server_pid"
stop_server
