#!/usr/bin/env bash
# Builds and runs every test: the default build and the AddressSanitizer +
# UndefinedBehaviorSanitizer build run them all; the ThreadSanitizer build runs
# the tests of the concurrent packages (label "tsan"). Each preset builds only
# what it runs: the benchmarks only in the default build, and the
# ThreadSanitizer build only the "tsan" test programs. Installs what is
# missing first and starts the loopback servers that the "services" tests
# talk to. Then each benchmark program of the default build runs once,
# briefly, and the script ends by listing the skipped tests and repeating
# the failures. ZUB_JOBS sets the build and test jobs (default: the CPU
# count).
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
# Each run's output is kept in build/<preset>/<run>-output.log and its tests'
# full output in build/<preset>/<run>-details.log, so that failures and skips
# can be shown again at the end, where a CI log's tail shows them.
runs=()
run_tests() {
  local preset=$1 dir=$2 run=$3
  shift 3
  runs+=("$preset:$dir/$run")
  local rc=0
  ctest --preset "$preset" -j "$jobs" --timeout 300 --output-on-failure "$@" 2>&1 |
    tee "$dir/$run-output.log" || rc=1
  cp "$dir/Testing/Temporary/LastTest.log" "$dir/$run-details.log" 2>/dev/null || true
  return $rc
}
for preset in default asan; do
  echo "=== test: $preset"
  if ! run_tests "$preset" "build/$preset" ctest; then
    status=1
  fi
done
echo "=== test: tsan (concurrent packages)"
if ! run_tests tsan build/tsan ctest -L tsan; then
  status=1
fi
# Each benchmark program of the default build once, with a minimal time
# (test preset "bench"): a program that fails or reports an error fails the
# run; figures are not checked.
echo "=== bench smoke: default"
if ! run_tests bench build/default bench; then
  status=1
fi

# Skipped tests with their reasons. A skip for a missing package fails its
# test in CI (testsupport/packages.h); skips by design stay skips.
skipped=$(for r in "${runs[@]}"; do
  preset=${r%%:*} log="${r#*:}-details.log"
  [ -f "$log" ] || continue
  awk -v preset="$preset" '
    /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, "Testing: ") + 9); reason = ""; inreason = 0; next }
    /: Skipped$/ { inreason = 1; next }
    /^\[  SKIPPED \]/ { inreason = 0; next }
    inreason && NF && length(reason) < 300 { reason = reason (reason == "" ? "" : " ") $0; next }
    /^Skip (regular expression|return code)/ {
      print "--- " preset ": " name ": " (reason == "" ? "(no reason given)" : reason)
    }
  ' "$log"
done)
if [ -n "$skipped" ]; then
  echo "=== skipped"
  echo "$skipped"
fi

if [ "$status" -ne 0 ]; then
  # The failed tests' lines ("***Failed", "***Timeout", "***Exception"...),
  # not those of skipped tests or of tests off by default ("DISABLED_").
  echo "=== failures (log lines left out; at most 60 lines of each test's output)"
  for r in "${runs[@]}"; do
    preset=${r%%:*} log="${r#*:}-output.log"
    [ -f "$log" ] || continue
    awk -v preset="$preset" '
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
        showing = ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*(Skipped|Not Run \(Disabled\))/)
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
