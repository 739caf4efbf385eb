#!/usr/bin/env bash
# Builds and runs every test: the default build and the AddressSanitizer +
# UndefinedBehaviorSanitizer build run them all; the ThreadSanitizer build runs
# the tests of the concurrent packages (label "tsan"). Each preset builds only
# what it runs: the benchmarks only in the default build, and the
# ThreadSanitizer build only the "tsan" test programs. Installs what is
# missing first and starts the loopback servers that the "services" tests
# talk to. ZUB_JOBS sets the build and test jobs (default: the CPU count).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${ZUB_JOBS:-$(nproc)}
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
# Each run's output is kept in build/<preset>/ctest-output.log, so that the
# failures can be shown again at the end, where a CI log's tail shows them.
run_tests() {
  local preset=$1
  shift
  ctest --preset "$preset" -j "$jobs" --timeout 300 --output-on-failure "$@" 2>&1 |
    tee "build/$preset/ctest-output.log"
}
for preset in default asan; do
  echo "=== test: $preset"
  if ! run_tests "$preset"; then
    status=1
  fi
done
echo "=== test: tsan (concurrent packages)"
if ! run_tests tsan -L tsan; then
  status=1
fi

if [ "$status" -ne 0 ]; then
  echo "=== failures (log lines left out; at most 60 lines of each test's output)"
  for preset in default asan tsan; do
    log="build/$preset/ctest-output.log"
    [ -f "$log" ] || continue
    awk -v preset="$preset" '
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
        showing = ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/)
        if (showing) { print "--- " preset ": " $0; shown = 0 }
        next
      }
      /^ +Start +[0-9]+: / || /% tests passed/ { showing = 0; next }
      showing && $0 !~ /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] / && shown < 60 { print; shown++ }
    ' "$log"
    sed -n '/The following tests FAILED/,$p' "$log" | sed "s/^/$preset: /"
  done
fi
exit $status
