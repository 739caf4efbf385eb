#!/usr/bin/env bash
# Installs the Debian 12 packages of a set:
#   scripts/setup.sh run    what building and running the server needs: the
#                           build tools and the libraries it links
#   scripts/setup.sh [test] those and what the tests and benchmarks need
#                           besides (GoogleTest, the benchmark and comparison
#                           libraries, the loopback servers, Chromium)
# Safe to run again: packages already present are skipped.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libre2-dev libssl-dev libboost1.81-dev libpugixml-dev
  libcurl4-openssl-dev libmariadb-dev libhiredis-dev
  libpaho-mqtt-dev libpaho-mqttpp-dev libs2-dev libabsl-dev
  libxlsxwriter-dev libminizip-dev zlib1g-dev
)
test_packages=(
  git
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  libmsgpuck-dev libbson-dev libyaml-cpp-dev
  python3-openpyxl  # the tests write and check station workbooks with it
  mariadb-server redis-server mosquitto mosquitto-clients
  chromium  # the tests check the control interface's status pages in headless Chromium
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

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
