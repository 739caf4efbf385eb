#!/usr/bin/env bash
# Builds and runs every test: the default build and the AddressSanitizer +
# UndefinedBehaviorSanitizer build run them all; the ThreadSanitizer build runs
# the tests of the concurrent packages (label "tsan"). Installs what is missing first and starts
# the loopback servers that the "services" tests talk to.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
status=0
for preset in default asan tsan; do
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# MariaDB, Redis and Mosquitto on loopback for the "services" tests; the
# ZUB_* variables tell the tests where they are.
. scripts/services.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for preset in default asan; do
  echo "=== test: $preset"
  if ! ctest --preset "$preset" -j "$jobs" --timeout 300; then
    status=1
  fi
done
echo "=== test: tsan (concurrent packages)"
if ! ctest --preset tsan -L tsan -j "$jobs" --timeout 300; then
  status=1
fi
exit $status
