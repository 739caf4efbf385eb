#!/usr/bin/env bash
# Requests per second and p99 latency of a JSON route of GoHttpServ, beside
# nginx serving the same bytes as a static file, both measured with wrk in
# the same run (rounds alternate between the two; medians are reported).
# Goal: GoHttpServ within 1.5x of nginx at 64 connections.
#
#   bench/http_bench.sh                       # 3 rounds of 10 s, 64 connections
#   ROUNDS=5 DURATION=20s CONNS=64 THREADS=4 bench/http_bench.sh
#
# Needs wrk and nginx (Debian: apt-get install wrk nginx-light), curl and
# python3; builds build/default/bench/http_bench_server when missing. Both
# servers listen on 127.0.0.1 only and are stopped when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
conns=${CONNS:-64}
threads=${THREADS:-4}
server=${SERVER:-build/default/bench/http_bench_server}

for tool in wrk nginx curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "http_bench: $tool is missing (apt-get install wrk nginx-light curl python3)" >&2
    exit 1
  fi
done
if [ ! -x "$server" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target http_bench_server
fi

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# GoHttpServ on a port of the system's choice.
"$server" 127.0.0.1:0 >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$tmp/server.out" 2>/dev/null && break
  sleep 0.05
done
server_addr=$(sed -n 's/^listening //p' "$tmp/server.out")
[ -n "$server_addr" ] || { echo "http_bench: the server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
server_url="http://$server_addr/json"

# nginx serving the server's reply bytes as a static file.
mkdir -p "$tmp/www" "$tmp/logs"
curl -sf "$server_url" >"$tmp/www/json"
chmod -R a+rX "$tmp"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/logs/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/logs/body;
  proxy_temp_path $tmp/logs/proxy;
  fastcgi_temp_path $tmp/logs/fastcgi;
  uwsgi_temp_path $tmp/logs/uwsgi;
  scgi_temp_path $tmp/logs/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $tmp/www; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/json"
for _ in $(seq 100); do
  curl -sf "$nginx_url" >/dev/null 2>&1 && break
  sleep 0.05
done
cmp -s <(curl -sf "$server_url") <(curl -sf "$nginx_url") ||
  { echo "http_bench: the two servers answer different bytes" >&2; exit 1; }

# One wrk run: "<requests/s> <p99 in ms>".
measure() {
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$1" | awk '
    / 99%/ { v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
             m = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v; p99 = m }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.2f\n", rps, p99 }'
}

echo "wrk: $threads threads, $conns connections, $duration per run, $rounds rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-11s %12s %10s\n' round server "requests/s" "p99 (ms)"
declare -a g_rps g_p99 n_rps n_p99
for r in $(seq "$rounds"); do
  read -r rps p99 < <(measure "$server_url")
  g_rps+=("$rps"); g_p99+=("$p99")
  printf '%-6s %-11s %12s %10s\n' "$r" GoHttpServ "$rps" "$p99"
  read -r rps p99 < <(measure "$nginx_url")
  n_rps+=("$rps"); n_p99+=("$p99")
  printf '%-6s %-11s %12s %10s\n' "$r" nginx "$rps" "$p99"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
gm=$(median "${g_rps[@]}"); gp=$(median "${g_p99[@]}")
nm=$(median "${n_rps[@]}"); np=$(median "${n_p99[@]}")
printf '%-6s %-11s %12s %10s\n' median GoHttpServ "$gm" "$gp"
printf '%-6s %-11s %12s %10s\n' median nginx "$nm" "$np"
awk -v g="$gm" -v n="$nm" 'BEGIN { r = (g > 0) ? n / g : 0;
  printf "nginx / GoHttpServ requests/s: %.2fx (goal: at most 1.5x) %s\n", r, (r <= 1.5) ? "met" : "not met" }'
