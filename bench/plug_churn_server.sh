#!/usr/bin/env bash
# Plug-in churn on the real server: starts corsserver in a directory of its
# own (the shipped log.xml, one control plug-in on a free loopback port) and
# loads and releases items through "/sys/cmd" with curl (one connection,
# requests in sequence), then reports, per type, how the heap in use
# ("HeapAlloc" of the status page: glibc's mallinfo2 bytes), RSS and open
# descriptors changed per cycle:
#   same id    FILL cycles of item "churn" first (the change list of 8,192
#              records is then made of this type's records), then WINDOW
#              cycles measured;
#   unique ids UNIQUE cycles, each with an identifier of its own (records
#              kept per identifier show here).
# Then it lets the server idle IDLE_SECS (the log writer's type files and
# the schedulers' idle groups go after 120 to 240 s) and reports the figures
# again, before and after malloc_trim(0) called through gdb (when gdb may
# attach).
#
#   bench/plug_churn_server.sh
#   TYPES="plg.hello net.tcpsvr" WINDOW=2000 IDLE_SECS=0 bench/plug_churn_server.sh
#
# BIN (default build/default/apps/corsserver), FILL (8500), WINDOW (5000),
# UNIQUE (3000), IDLE_SECS (300), TYPES (plg.hello db.base utils.objstorage
# net.tcpsvr net.ws.serv.v2023 net.ws.service net.ws.serv). "db.base" uses a
# datasource on the loopback MariaDB of scripts/services.sh and reads one
# resource per cycle; it is left out when that server does not answer.
set -euo pipefail
[ -n "${BIN:-}" ] && BIN=$(realpath "$BIN")
cd "$(dirname "$0")/.."
root=$PWD
BIN=${BIN:-$root/build/default/apps/corsserver}
FILL=${FILL:-8500}
WINDOW=${WINDOW:-5000}
UNIQUE=${UNIQUE:-3000}
IDLE_SECS=${IDLE_SECS:-300}
TYPES=${TYPES:-plg.hello db.base utils.objstorage net.tcpsvr net.ws.serv.v2023 net.ws.service net.ws.serv}

[ -x "$BIN" ] || { echo "plug_churn_server: no server at $BIN" >&2; exit 1; }
work=$(mktemp -d /tmp/plug-churn-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/plugs" "$work/req"
cp deploy/log.xml "$work/"
echo '{"id":"churn-ctl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}}' >"$work/plugs/ctrl.json"
(cd "$work" && exec "$BIN" >stdout.txt 2>stderr.txt) &
pid=$!
port=
for _ in $(seq 1 300); do
  port=$(grep -o '启动成功:127.0.0.1:[0-9]*' "$work/stdout.txt" 2>/dev/null | head -1 | sed 's/.*://') || true
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "plug_churn_server: the server did not listen" >&2; cat "$work/stderr.txt" >&2; exit 1; }
base=http://127.0.0.1:$port

db_conf=
if [ -f scripts/services.sh ] && (. scripts/services.sh >/dev/null 2>&1); then
  . scripts/services.sh >/dev/null 2>&1
  if mysql -h"$ZUB_MYSQL_HOST" -P"$ZUB_MYSQL_PORT" -u"$ZUB_MYSQL_USER" -p"$ZUB_MYSQL_PASS" "$ZUB_MYSQL_DB" \
    -e "CREATE TABLE IF NOT EXISTS churn_t (fid INT PRIMARY KEY, fname VARCHAR(20));
        INSERT IGNORE INTO churn_t VALUES (1,'a'),(2,'b');" >/dev/null 2>&1; then
    db_conf=$(printf '{"api-prefix":"/churn-db/","datasource":[{"id":"churnds","connstring":"%s:%s@tcp(%s:%s)/%s","drivername":"mysql","dbtype":"mysql"}],"default-datasource":"churnds","dbres":{"churnq":{"$sel":{"type":0,"sql":"select fid,fname from churn_t"}}}}' \
      "$ZUB_MYSQL_USER" "$ZUB_MYSQL_PASS" "$ZUB_MYSQL_HOST" "$ZUB_MYSQL_PORT" "$ZUB_MYSQL_DB")
  fi
fi

conf_of() {
  case $1 in
    db.base) echo "$db_conf" ;;
    utils.objstorage) echo '{"api-prefix":"/churn-objs","reload-cron-exp":"0 0 3"}' ;;
    net.tcpsvr) echo '{"addr":"127.0.0.1:0"}' ;;
    net.ws.serv.v2023) echo '{"serviceurl":"/churn-ws23"}' ;;
    net.ws.service) echo '{"serviceurl":"/churn-wss"}' ;;
    net.ws.serv) echo '{"wsurl":"/churn-ws"}' ;;
    net.http.plgctrl) echo '{"addr":"127.0.0.1:0"}' ;;
    yredis.ex) echo '{"pool-size":3}' ;;
    *) echo '{}' ;;
  esac
}
probe_of() { [ "$1" = db.base ] && echo /churn-db/churnq/list || true; }

# Bytes of a figure such as "6.06 MB" or "945.80 KB".
to_bytes() { awk -v v="$1" -v u="$2" 'BEGIN{m=1; if(u=="KB")m=1024; if(u=="MB")m=1048576; if(u=="GB")m=1073741824; printf "%d", v*m}'; }
# heap RSS fds: the status page samples its figures at most once a second.
figures() {
  sleep 1.1
  local m h
  m=$(curl -s "$base/plug/statuslist?type=99&json=1" | grep -o 'HeapAlloc:[0-9.]* [KMG]*B' | head -1)
  h=$(to_bytes "$(echo "$m" | awk -F'[: ]' '{print $2}')" "$(echo "$m" | awk '{print $2}')")
  echo "$h $(($(awk '/VmRSS/{print $2}' /proc/$pid/status) * 1024)) $(ls /proc/$pid/fd | wc -l)"
}
trim() { gdb -p "$pid" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1; }

# cycles TYPE N ID_MODE(same|unique:TAG): N loads and releases in one curl.
cycles() {
  local type=$1 n=$2 mode=$3 conf probe cfg=$work/req/curl.cfg i id
  conf=$(conf_of "$type" | sed 's/\\/\\\\/g; s/"/\\"/g')
  probe=$(probe_of "$type")
  : >"$cfg"
  for ((i = 0; i < n; i++)); do
    if [ "$mode" = same ]; then id=churn; else id=churn-${mode#unique:}-$i; fi
    printf 'url = "%s/sys/cmd"\nheader = "Content-Type: application/json"\ndata-binary = "{\\"id\\":\\"%s\\",\\"type\\":\\"%s\\",\\"conf\\":%s}"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nnext\n' \
      "$base" "$id" "$type" "$conf" >>"$cfg"
    [ -n "$probe" ] && printf 'url = "%s%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nnext\n' "$base" "$probe" >>"$cfg"
    printf 'url = "%s/sys/cmd"\nheader = "Content-Type: application/json"\ndata-binary = "{\\"id\\":\\"%s\\",\\"type\\":\\"NONE\\"}"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nnext\n' \
      "$base" "$id" >>"$cfg"
  done
  sed -i '$d' "$cfg"
  local bad
  bad=$(curl -s -K "$cfg" | grep -vc '^200$' || true)
  [ "$bad" = 0 ] || echo "plug_churn_server: $type: $bad requests not answered 200" >&2
}

per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN{printf "%.1f", (b-a)/n}'; }
mb() { awk -v a="$1" 'BEGIN{printf "%.1f", a/1048576}'; }

read -r h0 r0 f0 <<<"$(figures)"
echo "start: heap $(mb "$h0") MB, RSS $(mb "$r0") MB, $f0 descriptors (server $BIN, port $port)"
printf '%-18s %10s %12s %12s %12s %12s %10s\n' type ms/cycle "same heap" "same RSS" "uniq heap" "uniq RSS" "uniq fds"
printf '%-18s %10s %12s %12s %12s %12s %10s\n' "" "" "B/cycle" "B/cycle" "B/cycle" "B/cycle" "/cycle"
tag=0
for type in $TYPES; do
  if [ "$type" = db.base ] && [ -z "$db_conf" ]; then
    echo "db.base: left out (no MariaDB of scripts/services.sh)"
    continue
  fi
  cycles "$type" "$FILL" same
  read -r h1 r1 f1 <<<"$(figures)"
  t0=$(date +%s%N)
  cycles "$type" "$WINDOW" same
  t1=$(date +%s%N)
  read -r h2 r2 f2 <<<"$(figures)"
  tag=$((tag + 1))
  cycles "$type" "$UNIQUE" "unique:$tag"
  read -r h3 r3 f3 <<<"$(figures)"
  printf '%-18s %10s %12s %12s %12s %12s %10s\n' "$type" \
    "$(awk -v a="$t0" -v b="$t1" -v n="$WINDOW" 'BEGIN{printf "%.2f", (b-a)/1e6/n}')" \
    "$(per "$h1" "$h2" "$WINDOW")" "$(per "$r1" "$r2" "$WINDOW")" \
    "$(per "$h2" "$h3" "$UNIQUE")" "$(per "$r2" "$r3" "$UNIQUE")" "$(per "$f2" "$f3" "$UNIQUE")"
done
read -r h4 r4 f4 <<<"$(figures)"
echo "every item released: heap $(mb "$h4") MB, RSS $(mb "$r4") MB, $f4 descriptors"
if [ "$IDLE_SECS" -gt 0 ]; then
  sleep "$IDLE_SECS"
  read -r h5 r5 f5 <<<"$(figures)"
  echo "after ${IDLE_SECS} s idle: heap $(mb "$h5") MB, RSS $(mb "$r5") MB, $f5 descriptors"
fi
if command -v gdb >/dev/null && trim; then
  read -r h6 r6 f6 <<<"$(figures)"
  echo "after malloc_trim(0): heap $(mb "$h6") MB, RSS $(mb "$r6") MB"
fi
