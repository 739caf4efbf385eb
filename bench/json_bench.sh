#!/usr/bin/env bash
# JSON parse (pooled value tree) and compact write, MB/s, beside RapidJSON's
# DOM on the same four documents (see bench/json_bench.cpp), as medians over
# ROUNDS separate processes per benchmark. A process's heap and page layout
# change its figure, so a single process (or the best of several) says
# little; each round runs every benchmark once in its own process,
# alternating between the value tree and RapidJSON, and the medians of the
# rounds are compared. The ratio is the median of the rounds' ratios, each
# the value tree's figure over the RapidJSON process run next to it, so that
# the machine's speed drifting between rounds (other work on it) cancels
# out. The load average is printed before and after.
# BEFORE=<another json_bench> runs that build too, its process beside this
# build's in each round ("before", with its own ratio to RapidJSON and this
# build's ratio to it), to compare two builds in one run.
#
#   bench/json_bench.sh                        # 5 rounds, parse and write
#   ROUNDS=9 CASES=parse bench/json_bench.sh
#   BEFORE=/work/old/build/default/bench/json_bench bench/json_bench.sh
#
# Builds build/default/bench/json_bench when missing (RapidJSON's headers,
# Debian's rapidjson-dev, give the reference; without them only the value
# tree is measured).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
cases=${CASES:-"parse write"}
bench=${BENCH:-build/default/bench/json_bench}
before=${BEFORE:-}
min_time=${MIN_TIME:-0.5}

if [[ ! -x $bench ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target json_bench >/dev/null
fi
has_ref=0
if "$bench" --benchmark_list_tests | grep -q '^BM_Parse_RapidJSON/'; then has_ref=1; fi

docs=(stations config solution rows)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run <tag> <binary> <benchmark>: one process, its MB/s appended to out/<tag>.
run() {
  local mbs
  mbs=$("$2" --benchmark_filter="^$3\$" --benchmark_min_time="$min_time" \
    --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $6 != "" { printf "%.1f\n", $6 / 1e6 }')
  echo "${mbs:-0}" >>"$out/$1"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  for c in $cases; do
    case $c in
      parse) ours=BM_Parse_ZubSlab ref=BM_Parse_RapidJSON ;;
      write) ours=BM_Write_Zub ref=BM_Write_RapidJSON ;;
      *) echo "unknown case $c (parse, write)" >&2; exit 2 ;;
    esac
    for d in 0 1 2 3; do
      # Alternate which side starts, so neither always runs first.
      if ((r % 2)); then
        run "$c.$d.ours" "$bench" "$ours/$d"
        ((has_ref)) && run "$c.$d.ref" "$bench" "$ref/$d"
      else
        ((has_ref)) && run "$c.$d.ref" "$bench" "$ref/$d"
        run "$c.$d.ours" "$bench" "$ours/$d"
      fi
      [[ -n $before ]] && run "$c.$d.before" "$before" "$ours/$d"
    done
  done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# median <file>: the middle figure (the mean of the two middle ones).
median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    if (NR % 2) printf "%.0f", v[(NR + 1) / 2]; else printf "%.0f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# ratio <file> <file>: the median of the line-by-line ratios (the rounds').
ratio() {
  paste "$1" "$2" | awk '{ printf "%.4f\n", ($2 > 0 ? $1 / $2 : 0) }' | sort -g |
    awk '{ v[NR] = $1 } END {
      if (NR % 2) printf "%.2f", v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
spread() { sort -g "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f", lo, hi }'; }

echo
echo "MB/s, medians of $rounds processes each (range in brackets)"
printf '%-6s %-9s %-16s %-16s %-7s %s\n' case doc "value tree" RapidJSON ratio \
  "$([[ -n $before ]] && echo "before           its ratio  ratio to before")"
for c in $cases; do
  for d in 0 1 2 3; do
    o=$(median "$out/$c.$d.ours")
    line=$(printf '%-6s %-9s %-16s' "$c" "${docs[$d]}" "$o ($(spread "$out/$c.$d.ours"))")
    if ((has_ref)); then
      f=$(median "$out/$c.$d.ref")
      line+=$(printf ' %-16s %-7s' "$f ($(spread "$out/$c.$d.ref"))" \
        "$(ratio "$out/$c.$d.ours" "$out/$c.$d.ref")")
    fi
    if [[ -n $before ]]; then
      line+=$(printf ' %-16s %-10s %s' "$(median "$out/$c.$d.before") ($(spread "$out/$c.$d.before"))" \
        "$( ((has_ref)) && ratio "$out/$c.$d.before" "$out/$c.$d.ref")" \
        "$(ratio "$out/$c.$d.ours" "$out/$c.$d.before")")
    fi
    echo "$line"
  done
done
