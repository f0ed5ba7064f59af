#!/usr/bin/env bash
# The table that ends make bench, on a small folder of figures: the run's context apart from the
# goals and left out of the count, every row with its unit, a ratio beside the two figures it
# divides, a figure that no benchmark wrote, and the load average at the start in the head.
#
#   tests/check_bench_goals.sh [SCRIPT]     (default: scripts/bench-goals.sh)
set -u
cd "$(dirname "$0")/.."
script=${1:-scripts/bench-goals.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/figures"
echo "1.50 2.25 3.00 2/300 4242" > "$work/figures/loadavg"
cat > "$work/figures/bench_x.figures" <<'FIGURES'
bench_x/publisher_per_s 512000
bench_x/delivered_per_s 250000
bench_x/raw_per_s 500000
bench_x/x_raw 0.5
bench_x/allocs_per_msg 0
FIGURES
cat > "$work/goals.txt" <<'GOALS'
# comment
bench_x/publisher_per_s  info  -    msg/s  the publisher's own rate, 7|EQ| topics
bench_x/x_raw            >=    0.9  x      through dispatch against raw | bench_x/delivered_per_s / bench_x/raw_per_s msg/s
bench_x/allocs_per_msg   <=    0    allocs/msg  heap allocations per message
bench_x/absent           <     1    ns     a figure no benchmark wrote
GOALS
out=$("$script" "$work/figures" "$work/goals.txt")
echo "$out"

fail=0
expect() {  # expect DESCRIPTION REGEX: some line of the table matches
  if ! grep -Eq -- "$2" <<< "$out"; then
    echo "FAILED: $1 (no line matches: $2)"
    fail=1
  fi
}
expect "head: goals met, context not counted, load average" \
  '^== goals .*: 1 of 3 met; load average at the start: 1\.50 2\.25 3\.00'
expect "context row: figure and unit, no verdict" \
  "^the publisher's own rate, 7\|EQ\| topics +512000 msg/s$"
expect "ratio row: both figures beside the ratio" \
  '^through dispatch against raw +0\.5 x +>= 0\.9 x +missed +250000 msg/s / 500000 msg/s$'
expect "allocation row with its unit" \
  '^heap allocations per message +0 allocs/msg +<= 0 allocs/msg +met$'
expect "a figure not written" '^a figure no benchmark wrote +- +< 1 ns +not measured$'
if grep -q 'bad test' <<< "$out"; then
  echo "FAILED: a context line was read as a goal"
  fail=1
fi
exit $fail
