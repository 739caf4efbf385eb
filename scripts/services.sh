#!/usr/bin/env bash
# Starts the loopback servers that the "services" tests talk to: MariaDB,
# Redis and Mosquitto (MQTT 5: an anonymous listener and one that takes a user
# name and password), each on a fixed loopback port, with their data
# under ${ZUB_SERVICES_DIR:-/tmp/zub-services}. A server already answering on
# its port is reused, so several checkouts can share one set. Source it to get
# the ZUB_* variables the tests read:
#   . scripts/services.sh
# Servers are left running; `scripts/services.sh stop` stops them.
set -euo pipefail

: "${ZUB_SERVICES_DIR:=/tmp/zub-services}"
export ZUB_MYSQL_HOST=127.0.0.1 ZUB_MYSQL_PORT=${ZUB_MYSQL_PORT:-13306}
export ZUB_MYSQL_USER=zub ZUB_MYSQL_PASS=zubtest ZUB_MYSQL_DB=zubtest
export ZUB_REDIS_ADDR=127.0.0.1:${ZUB_REDIS_PORT:-16379}
export ZUB_MQTT_URL=tcp://127.0.0.1:${ZUB_MQTT_PORT:-11883}
export ZUB_MQTT_AUTH_URL=tcp://127.0.0.1:${ZUB_MQTT_AUTH_PORT:-11884}
export ZUB_MQTT_AUTH_USER=zub ZUB_MQTT_AUTH_PASS=zubtest
export ZUB_REQUIRE_SERVICES=1

zub_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits (bounded) until the check command succeeds.
zub_wait_for() {
  local what=$1; shift
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "services: $what did not come up" >&2
  return 1
}

zub_services_stop() {
  [ -f "$ZUB_SERVICES_DIR/mysql.pid" ] && kill "$(cat "$ZUB_SERVICES_DIR/mysql.pid")" 2>/dev/null || true
  [ -f "$ZUB_SERVICES_DIR/redis.pid" ] && kill "$(cat "$ZUB_SERVICES_DIR/redis.pid")" 2>/dev/null || true
  [ -f "$ZUB_SERVICES_DIR/mosquitto.pid" ] && kill "$(cat "$ZUB_SERVICES_DIR/mosquitto.pid")" 2>/dev/null || true
  [ -f "$ZUB_SERVICES_DIR/mosquitto-auth.pid" ] && kill "$(cat "$ZUB_SERVICES_DIR/mosquitto-auth.pid")" 2>/dev/null || true
}

# Writes a Mosquitto configuration: "anon" adds the anonymous listener,
# "auth" the listener that checks the password file.
zub_mosquitto_conf() {
  local name=$1; shift
  {
    echo "per_listener_settings true"
    echo "persistence false"
    echo "user $(id -un)"
    echo "pid_file $ZUB_SERVICES_DIR/$name.pid"
    echo "log_dest file $ZUB_SERVICES_DIR/$name.log"
    for l in "$@"; do
      if [ "$l" = anon ]; then
        echo "listener ${ZUB_MQTT_URL##*:} 127.0.0.1"
        echo "allow_anonymous true"
      else
        echo "listener ${ZUB_MQTT_AUTH_URL##*:} 127.0.0.1"
        echo "allow_anonymous false"
        echo "password_file $ZUB_SERVICES_DIR/mosquitto.passwd"
      fi
    done
  } >"$ZUB_SERVICES_DIR/$name.conf"
}

zub_services_start() {
  mkdir -p "$ZUB_SERVICES_DIR"
  local port=${ZUB_MYSQL_PORT}
  if ! zub_port_open "$port"; then
    local data="$ZUB_SERVICES_DIR/mysql"
    if [ ! -d "$data/mysql" ]; then
      rm -rf "$data"
      mariadb-install-db --no-defaults --datadir="$data" --user="$(id -un)" \
        --auth-root-authentication-method=normal --skip-test-db >"$ZUB_SERVICES_DIR/mysql-install.log" 2>&1
    fi
    nohup mariadbd --no-defaults --datadir="$data" --user="$(id -un)" \
      --bind-address=127.0.0.1 --port="$port" --socket="$ZUB_SERVICES_DIR/mysql.sock" \
      --pid-file="$ZUB_SERVICES_DIR/mysql.pid" --skip-name-resolve \
      --innodb-buffer-pool-size=64M --max-connections=500 \
      >"$ZUB_SERVICES_DIR/mysql.log" 2>&1 &
    zub_wait_for MariaDB mariadb-admin --no-defaults --socket="$ZUB_SERVICES_DIR/mysql.sock" -uroot ping
    mariadb --no-defaults --socket="$ZUB_SERVICES_DIR/mysql.sock" -uroot <<SQL
CREATE USER IF NOT EXISTS '$ZUB_MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$ZUB_MYSQL_PASS';
CREATE USER IF NOT EXISTS '$ZUB_MYSQL_USER'@'localhost' IDENTIFIED BY '$ZUB_MYSQL_PASS';
GRANT ALL PRIVILEGES ON *.* TO '$ZUB_MYSQL_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$ZUB_MYSQL_USER'@'localhost';
CREATE DATABASE IF NOT EXISTS $ZUB_MYSQL_DB;
FLUSH PRIVILEGES;
SQL
  fi

  port=${ZUB_REDIS_ADDR##*:}
  if ! zub_port_open "$port"; then
    redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no \
      --dir "$ZUB_SERVICES_DIR" --pidfile "$ZUB_SERVICES_DIR/redis.pid" \
      --logfile "$ZUB_SERVICES_DIR/redis.log" --daemonize yes >/dev/null
    zub_wait_for Redis redis-cli -p "$port" ping
  fi

  port=${ZUB_MQTT_URL##*:}
  local auth_port=${ZUB_MQTT_AUTH_URL##*:}
  if ! zub_port_open "$port" || ! zub_port_open "$auth_port"; then
    rm -f "$ZUB_SERVICES_DIR/mosquitto.passwd"
    touch "$ZUB_SERVICES_DIR/mosquitto.passwd"
    chmod 0600 "$ZUB_SERVICES_DIR/mosquitto.passwd"
    mosquitto_passwd -b "$ZUB_SERVICES_DIR/mosquitto.passwd" "$ZUB_MQTT_AUTH_USER" "$ZUB_MQTT_AUTH_PASS"
  fi
  if ! zub_port_open "$port"; then
    zub_mosquitto_conf mosquitto anon auth
    mosquitto -c "$ZUB_SERVICES_DIR/mosquitto.conf" -d
    zub_wait_for Mosquitto zub_port_open "$port"
    zub_wait_for Mosquitto zub_port_open "$auth_port"
  elif ! zub_port_open "$auth_port"; then
    # A broker started before the password listener existed serves the
    # anonymous one: add the other in a broker of its own.
    zub_mosquitto_conf mosquitto-auth auth
    mosquitto -c "$ZUB_SERVICES_DIR/mosquitto-auth.conf" -d
    zub_wait_for Mosquitto zub_port_open "$auth_port"
  fi
}

if [ "${1:-}" = stop ]; then
  zub_services_stop
else
  zub_services_start
fi
