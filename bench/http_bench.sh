#!/usr/bin/env bash
# Requests per second, p99 latency, server CPU per request and server threads
# of GoHttpServ beside a Go net/http reference and nginx, all measured with
# wrk in one run whose rounds alternate between the servers (medians are
# reported, then the ratios). The work:
#   json    GET /json, a reply envelope of the JSON APIs (Go and nginx serve
#           the same bytes);
#   echo    POST /echo with an 87-byte body answered as it came (Go only),
#           at each connection count of ECHO_CONNS (64, 256 and 1,024);
#   status  GET /plug/statuslist?type=99&json=1, the control plug-in's short
#           process status (Go serves the same bytes).
# The threads are the server's at the end of each run (GoHttpServ: its I/O
# threads, the request workers and the process's other threads).
# Goals: /echo at least Go's requests/s and at most Go's CPU per request;
# the status route within 1.5x /echo's CPU per request.
# BEFORE=<another http_bench_server> runs that build too, its runs beside
# GoHttpServ's in each round ("before"), to compare two builds in one run.
#
#   bench/http_bench.sh                      # 3 rounds of 5 s, 64 connections
#   ROUNDS=5 DURATION=10s CONNS=64 ECHO_CONNS="64 256" THREADS=4 bench/http_bench.sh
#   SERVER=/path/to/other/http_bench_server bench/http_bench.sh
#   BEFORE=/work/old/build/default/bench/http_bench_server bench/http_bench.sh
#
# Needs wrk, nginx and go (Debian: apt-get install wrk nginx-light golang-go),
# curl and python3; builds build/default/bench/http_bench_server when missing
# and the Go reference (bench/goref/httpref.go, standard library only) into
# a temporary directory. Every server listens on 127.0.0.1 only and is
# stopped when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-3}
duration=${DURATION:-5s}
conns=${CONNS:-64}
echo_conns=${ECHO_CONNS:-"64 256 1024"}
threads=${THREADS:-4}
server=${SERVER:-build/default/bench/http_bench_server}
before=${BEFORE:-}

for tool in wrk nginx go curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "http_bench: $tool is missing (apt-get install wrk nginx-light golang-go curl python3)" >&2
    exit 1
  fi
done
if [ ! -x "$server" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target http_bench_server
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits for "listening <addr>" in a server's output and answers the address.
wait_addr() {
  for _ in $(seq 600); do
    grep -q '^listening ' "$1" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^listening //p' "$1"
}

# GoHttpServ on a port of the system's choice.
"$server" 127.0.0.1:0 >"$tmp/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
server_addr=$(wait_addr "$tmp/server.out")
[ -n "$server_addr" ] || { echo "http_bench: the server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
if [ -n "$before" ]; then
  "$before" 127.0.0.1:0 >"$tmp/before.out" 2>&1 &
  before_pid=$!
  pids+=("$before_pid")
  before_addr=$(wait_addr "$tmp/before.out")
  [ -n "$before_addr" ] || { echo "http_bench: $before did not start" >&2; cat "$tmp/before.out" >&2; exit 1; }
fi

# The replies the references serve, as GoHttpServ answers them.
status_path='/plug/statuslist?type=99&json=1'
mkdir -p "$tmp/www" "$tmp/logs" "$tmp/go"
curl -sf "http://$server_addr/json" >"$tmp/www/json"
curl -sf -D "$tmp/json.head" -o "$tmp/go/_json" "http://$server_addr/json"
curl -sf -D "$tmp/status.head" -o "$tmp/go/_plug_statuslist_type_99_json_1" "http://$server_addr$status_path"
ctype() { sed -n 's/^[Cc]ontent-[Tt]ype: *//p' "$1" | tr -d '\r'; }
ctype "$tmp/json.head" >"$tmp/go/_json.type"
ctype "$tmp/status.head" >"$tmp/go/_plug_statuslist_type_99_json_1.type"
chmod -R a+rX "$tmp"

# The Go net/http reference.
GOCACHE=${GOCACHE:-$tmp/gocache} GO111MODULE=off go build -o "$tmp/httpref" bench/goref/httpref.go
"$tmp/httpref" 127.0.0.1:0 "$tmp/go" >"$tmp/go.out" 2>&1 &
go_pid=$!
pids+=("$go_pid")
go_addr=$(wait_addr "$tmp/go.out")
[ -n "$go_addr" ] || { echo "http_bench: the Go reference did not start" >&2; cat "$tmp/go.out" >&2; exit 1; }

# nginx serving the /json reply bytes as a static file.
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
pids+=("$nginx_pid")
nginx_addr="127.0.0.1:$nginx_port"
for _ in $(seq 100); do
  curl -sf "http://$nginx_addr/json" >/dev/null 2>&1 && break
  sleep 0.05
done

body='{"id":"STA00042","lat":31.23456789,"lon":121.45678912,"h":15.234,"fix":4,"nsat":18}'
cat >"$tmp/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
for a in "$server_addr" "$go_addr" ${before:+"$before_addr"}; do
  [ "$(curl -sf --data-binary "$body" "http://$a/echo")" = "$body" ] ||
    { echo "http_bench: $a does not echo" >&2; exit 1; }
done
cmp -s <(curl -sf "http://$server_addr/json") <(curl -sf "http://$nginx_addr/json") &&
  cmp -s <(curl -sf "http://$server_addr/json") <(curl -sf "http://$go_addr/json") &&
  cmp -s "$tmp/go/_plug_statuslist_type_99_json_1" <(curl -sf "http://$go_addr$status_path") ||
  { echo "http_bench: the servers answer different bytes" >&2; exit 1; }

# CPU ticks (user + system) of a process and its children (nginx workers).
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$total"
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

# One wrk run: "<requests/s> <p99 ms> <server CPU us per request> <threads>".
measure() {  # pid url connections [wrk args...]
  local pid=$1 url=$2 c=$3
  shift 3
  local t0 t1 out
  t0=$(ticks "$pid")
  out=$(wrk -t"$threads" -c"$c" -d"$duration" --latency "$@" "$url")
  t1=$(ticks "$pid")
  echo "$out" | awk -v dt=$((t1 - t0)) -v hz="$hz" -v th="$(threads_of "$pid")" '
    / 99%/ { v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
             p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v }
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.2f %.1f %d\n", rps, p99, (n > 0) ? dt * 1e6 / hz / n : 0, th }'
}

# The runs of a round: "<work> <server> <pid> <url> <connections> [wrk args]".
runs=()
ours() {  # work path connections [wrk args]: GoHttpServ's run and the other build's
  local work=$1 path=$2
  shift 2
  runs+=("$work GoHttpServ $server_pid http://$server_addr$path $*")
  [ -z "$before" ] || runs+=("$work before $before_pid http://$before_addr$path $*")
}
ours json /json "$conns"
runs+=("json Go $go_pid http://$go_addr/json $conns")
runs+=("json nginx $nginx_pid http://$nginx_addr/json $conns")
for c in $echo_conns; do
  ours "echo/$c" /echo "$c" -s "$tmp/post.lua"
  runs+=("echo/$c Go $go_pid http://$go_addr/echo $c -s $tmp/post.lua")
done
ours status "$status_path" "$conns"
runs+=("status Go $go_pid http://$go_addr$status_path $conns")

echo "wrk: $threads threads, $duration per run, $rounds rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-11s %-11s %12s %9s %13s %8s\n' round work server "requests/s" "p99 (ms)" "CPU/req (us)" threads
declare -A results
for r in $(seq "$rounds"); do
  for run in "${runs[@]}"; do
    read -r work name pid url c extra <<<"$run"
    # shellcheck disable=SC2086
    read -r rps p99 cpu th < <(measure "$pid" "$url" "$c" $extra)
    results["$work $name"]+="$rps $p99 $cpu $th;"
    printf '%-6s %-11s %-11s %12s %9s %13s %8s\n' "$r" "$work" "$name" "$rps" "$p99" "$cpu" "$th"
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# Median of field k (1-based) of one work and server's runs.
med() { median $(echo "${results["$1 $2"]}" | tr ';' '\n' | awk -v k="$3" 'NF { print $k }'); }

echo
echo "medians; load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-11s %-11s %12s %9s %13s %8s\n' work server "requests/s" "p99 (ms)" "CPU/req (us)" threads
for run in "${runs[@]}"; do
  read -r work name _ <<<"$run"
  printf '%-11s %-11s %12s %9s %13s %8s\n' "$work" "$name" "$(med "$work" "$name" 1)" \
    "$(med "$work" "$name" 2)" "$(med "$work" "$name" 3)" "$(med "$work" "$name" 4)"
done

echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
echo "json: GoHttpServ/Go requests/s $(ratio "$(med json GoHttpServ 1)" "$(med json Go 1)"), GoHttpServ/nginx $(ratio "$(med json GoHttpServ 1)" "$(med json nginx 1)")"
for c in $echo_conns; do
  echo "echo at $c connections: GoHttpServ/Go requests/s $(ratio "$(med "echo/$c" GoHttpServ 1)" "$(med "echo/$c" Go 1)") (goal >= 1.0), CPU per request $(ratio "$(med "echo/$c" GoHttpServ 3)" "$(med "echo/$c" Go 3)") (goal <= 1.0), threads $(med "echo/$c" GoHttpServ 4)"
  [ -z "$before" ] || echo "  before: requests/s $(ratio "$(med "echo/$c" before 1)" "$(med "echo/$c" Go 1)"), CPU per request $(ratio "$(med "echo/$c" before 3)" "$(med "echo/$c" Go 3)"), threads $(med "echo/$c" before 4)"
done
first_echo=${echo_conns%% *}
echo "status: GoHttpServ/Go requests/s $(ratio "$(med status GoHttpServ 1)" "$(med status Go 1)"), CPU per request against /echo at $first_echo connections $(ratio "$(med status GoHttpServ 3)" "$(med "echo/$first_echo" GoHttpServ 3)") (goal <= 1.5)"
