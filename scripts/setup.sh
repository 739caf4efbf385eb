#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the server needs.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  libmsgpuck-dev libbson-dev libyaml-cpp-dev
  libre2-dev libssl-dev libboost1.81-dev libpugixml-dev
  libcurl4-openssl-dev libmariadb-dev libhiredis-dev
  libpaho-mqtt-dev libpaho-mqttpp-dev libs2-dev libabsl-dev
  libxlsxwriter-dev libminizip-dev zlib1g-dev
  python3-openpyxl  # the tests write and check station workbooks with it
  mariadb-server redis-server mosquitto mosquitto-clients
  chromium  # the tests check the control interface's status pages in headless Chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
