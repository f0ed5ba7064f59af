#!/usr/bin/env bash
# The table that ends make bench, on small folders of figures: the run's context apart from the
# goals and left out of the count, every row with its unit, a ratio beside the two figures it
# divides and a difference beside the two it subtracts, a goal beside the context figure it names,
# a figure that no benchmark wrote, columns that stay aligned under their heads whatever the
# length of a row's label, and in the head the goals met and not measured, the benchmarks that
# failed with their exit status, and the load average at the start; its last line the goals met,
# missed and not measured, that the figures depend on the machine's load, and what fails the run.
# Then the run itself (scripts/run-benchmarks.sh) with stand-in benchmarks, one of which fails:
# the ones after it still run, and the table still comes out. Last, the README explains every row
# of bench/goals.txt's table in its section on the table, and no row that the table lacks.
#
#   tests/check_bench_goals.sh [SCRIPT [RUNNER]]
#     (default: scripts/bench-goals.sh and scripts/run-benchmarks.sh)
set -u
cd "$(dirname "$0")/.."
script=${1:-scripts/bench-goals.sh}
runner=${2:-scripts/run-benchmarks.sh}
readme_heading="## The rows of make bench's table"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail=0
expect() {  # expect TABLE DESCRIPTION REGEX: some line of the table matches
  if ! grep -Eq -- "$3" <<< "$1"; then
    echo "FAILED: $2 (no line matches: $3)"
    fail=1
  fi
}
expect_not() {  # expect_not TABLE DESCRIPTION REGEX: no line of the table matches
  if grep -Eq -- "$3" <<< "$1"; then
    echo "FAILED: $2 (a line matches: $3)"
    fail=1
  fi
}
aligned() {  # aligned TABLE DESCRIPTION: in each part, every cell under its column's head
  local misplaced
  misplaced=$(awk '
    # Where a head names its columns: a figure ends where its head ends, a text starts where its
    # head starts. The measured figures line up in both parts.
    function column(head, name,   at) {
      at = index(head, "  " name)
      return at ? at + 2 : 0
    }
    function blank(row, at) { return at > length(row) || substr(row, at, 1) == " " }
    function ends_at(row, at) { return !blank(row, at) && blank(row, at + 1) }
    /^goal  |^context of the run/ {
      measured = column($0, "measured") + length("measured") - 1
      if (first_measured == "") first_measured = measured
      if (measured != first_measured) print "the parts place measured apart: " $0
      target = column($0, "target"); if (target) target += length("target") - 1
      verdict = column($0, "verdict"); from = column($0, "from")
      part = 1; next
    }
    /^$|^==/ { part = 0; next }
    part {
      bad = !ends_at($0, measured) || (target && !ends_at($0, target)) ||
            (verdict && (blank($0, verdict) || !blank($0, verdict - 1))) ||
            (from && length($0) >= from && (blank($0, from) || !blank($0, from - 1)))
      if (bad) print "out of its columns: " $0
    }' <<< "$1")
  if [ -n "$misplaced" ]; then
    echo "FAILED: $2"
    echo "$misplaced"
    fail=1
  fi
}

# Every benchmark ran: figures of one program, goals of every kind.
mkdir "$work/all"
echo "1.50 2.25 3.00 2/300 4242" > "$work/all/loadavg"
cat > "$work/all/bench_x.figures" <<'FIGURES'
bench_x/publisher_per_s 512000
bench_x/delivered_per_s 250000
bench_x/raw_per_s 500000
bench_x/x_raw 0.5
bench_x/allocs_per_msg 0
bench_x/ceiling_per_s 200000
bench_x/x_ceiling 1.25
bench_x/p99_us 1500
bench_x/raw_p99_us 800
bench_x/gap_ms 3
bench_x/p50_1_us 422.6
bench_x/p50_4_us 581.2
bench_x/p50_4_over_1_us 158.6
bench_x/relayed_4_over_1_us 12.5
FIGURES
cat > "$work/all.txt" <<'GOALS'
# comment
bench_x/publisher_per_s  info  -    msg/s  the publisher's own rate, 7|EQ| topics
bench_x/x_raw            >=    0.9  x      through dispatch against raw | bench_x/delivered_per_s / bench_x/raw_per_s msg/s
bench_x/allocs_per_msg   <=    0    allocs/msg  heap allocations per message
bench_x/absent           <     1    ns     a figure no benchmark wrote
bench_x/p99_us           <     1000 us     latency p99 | context bench_x/raw_p99_us
bench_x/gap_ms           <     5    ms     longest stretch | context bench_x/raw_gap_ms
bench_x/x_ceiling        >=    0.8  x      against the ceiling | bench_x/delivered_per_s / bench_x/ceiling_per_s msg/s | context bench_x/x_raw
bench_x/p50_1_us  info  -  us  10 k msg/s over 100 topics, notification limit 1: 1 Worker latency p50 (to the callback)
bench_x/p50_4_us  info  -  us  4 Workers latency p50
bench_x/p50_4_over_1_us <= 20 us 10 k msg/s over 100 topics, notification limit 1: 4 Workers' p50 above 1 Worker's | bench_x/p50_4_us - bench_x/p50_1_us us | context bench_x/relayed_4_over_1_us
GOALS
all=$("$script" "$work/all" "$work/all.txt")
echo "$all"

# Two benchmarks failed, one of them killed by a signal; one goal still has its figure.
mkdir "$work/failed"
printf 'bench_y 1\nbench_z 139\n' > "$work/failed/failed"
echo "bench_w/x_hand 1.5" > "$work/failed/bench_w.figures"
cat > "$work/failed.txt" <<'GOALS'
bench_w/x_hand  <=  2  x   decoding against a hand-written decoder
bench_y/p99_us  <   1000  us  latency p99
bench_z/gap_ms  <   5  ms  longest stretch with no callback
GOALS
failed=$("$script" "$work/failed" "$work/failed.txt")
echo "$failed"

# The run: three stand-in benchmarks, the second of which fails after writing one figure.
mkdir "$work/bin"
for program in bench_a bench_b bench_c; do
  printf '#!/bin/sh\necho "%s/ran 1" >> "$BENCH_FIGURES"\n' "$program" > "$work/bin/$program"
done
printf 'echo "bench_b: gave up" >&2\nexit 3\n' >> "$work/bin/bench_b"
chmod +x "$work/bin"/*
cat > "$work/run.txt" <<'GOALS'
bench_a/ran    >=  1  -  the first benchmark ran
bench_b/ran    >=  1  -  the failing benchmark ran until it failed
bench_b/after  >=  1  -  a figure the failing benchmark did not reach
bench_c/ran    >=  1  -  the benchmark after the failing one ran
GOALS
run=$("$runner" "$work/run" "$work/run.txt" "$work/bin/bench_a" "$work/bin/bench_b" \
  "$work/bin/bench_c" 2>&1)
run_status=$?
echo "$run"

# TABLE | DESCRIPTION | REGEX
expect "$all" "head: goals met and not measured, context not counted, load average" \
  '^== goals .*: 3 of 7 met, 1 not measured; load average at the start: 1\.50 2\.25 3\.00'
expect_not "$all" "no failed benchmark named when none failed" '^== benchmarks that failed'
expect "$all" "context row: figure and unit, no verdict" \
  "^the publisher's own rate, 7\|EQ\| topics +512000 msg/s$"
expect "$all" "ratio row: both figures beside the ratio" \
  '^through dispatch against raw +0\.5 x +>= 0\.9 x +missed +250000 msg/s / 500000 msg/s$'
expect "$all" "allocation row with its unit" \
  '^heap allocations per message +0 allocs/msg +<= 0 allocs/msg +met$'
expect "$all" "a figure not written" '^a figure no benchmark wrote +- +< 1 ns +not measured$'
expect "$all" "the goals' head has a context column" '^goal +measured +target +verdict +context +from$'
expect "$all" "the context's head" '^context of the run \(no target\) +measured +from$'
expect "$all" "difference row: the two figures it subtracts, which give it" \
  "^10 k msg/s over 100 topics, notification limit 1: 4 Workers' p50 above 1 Worker's +158\.6 us +<= 20 us +missed +12\.5 us +581\.2 us - 422\.6 us$"
aligned "$all" "columns aligned, a label longer than the others' included"
expect "$all" "context figure beside a goal, in the goal's unit" \
  '^latency p99 +1500 us +< 1000 us +missed +800 us$'
expect "$all" "a context figure not written" '^longest stretch +3 ms +< 5 ms +met +-$'
expect "$all" "context figure and the two figures of a ratio" \
  '^against the ceiling +1\.25 x +>= 0\.8 x +met +0\.5 x +250000 msg/s / 200000 msg/s$'
expect_not "$all" "a context line read as a goal" 'bad test'
expect "$failed" "head: what failed left its goals not measured" \
  '^== goals .*: 1 of 3 met, 2 not measured; load average at the start: not recorded'
expect "$failed" "head: each failed benchmark with its exit status, a signal named" \
  '^== benchmarks that failed: bench_y \(exit status 1\), bench_z \(exit status 139: signal SEGV\)$'
expect "$failed" "a goal of a failed benchmark" '^latency p99 +- +< 1000 us +not measured$'
aligned "$failed" "columns aligned, figures not measured included"
expect "$run" "the failure reported where it happened" '^== bench_b failed \(exit status 3\)'
expect "$run" "the failing benchmark's own error line" '^bench_b: gave up$'
expect "$run" "the benchmark after the failing one ran" '^the benchmark after the failing one ran +1 +>= 1 +met$'
expect "$run" "what the failing benchmark measured before it failed" \
  '^the failing benchmark ran until it failed +1 +>= 1 +met$'
expect "$run" "head of the run: the failed benchmark and what it did not measure" \
  '^== goals .*: 3 of 4 met, 1 not measured; load average at the start: [0-9]'
expect "$run" "head of the run names the failed benchmark" \
  '^== benchmarks that failed: bench_b \(exit status 3\)$'
# The last line of each table: a reader who stops there knows how the run went and how far to
# trust it.
load_note="the figures depend on the machine's load \\(load average at the start: "
expect "$(tail -n 1 <<< "$all")" "last line: goals met, missed and not measured, the load" \
  "^== 3 of 7 goals met, 3 missed, 1 not measured; ${load_note}1\\.50 2\\.25 3\\.00 \\(1, 5, 15 min\\) on [0-9]+ cores\\); a missed goal does not fail make bench\\.$"
expect "$(tail -n 1 <<< "$failed")" "last line: what failed makes the run fail, the load not recorded" \
  "^== 1 of 3 goals met, 0 missed, 2 not measured; ${load_note}not recorded\\); a missed goal does not fail make bench, a failed benchmark does\\.$"
expect "$(tail -n 1 <<< "$run")" "last line of the run" \
  "^== 3 of 4 goals met, 0 missed, 1 not measured; ${load_note}[0-9.]+ .*; a missed goal does not fail make bench, a failed benchmark does\\.$"
if [ "$run_status" -ne 1 ]; then
  echo "FAILED: a run with a failed benchmark exits 1 after the table (exit status $run_status)"
  fail=1
fi

# The README's section on the table explains each row that the table of bench/goals.txt shows, by
# its label (the first cell of a row of the section's tables), and no row that it does not show.
mkdir "$work/none"
labels=$("$script" "$work/none" bench/goals.txt | awk '
  /^goal  |^context of the run/ { part = 1; next }
  /^$|^==/ { part = 0; next }
  part { print substr($0, 1, index($0 "  ", "  ") - 1) }' | sort -u)
explained=$(awk -v heading="$readme_heading" '
  $0 == heading { inside = 1; next }
  inside && /^## / { inside = 0 }
  inside && /^\| / && !/^\| row of the table \|/ {
    cell = substr($0, 3); print substr(cell, 1, index(cell, " |") - 1)
  }' README.md | sort -u)
if [ -z "$labels" ]; then
  echo "FAILED: no row read from the table of bench/goals.txt"
  fail=1
fi
while IFS= read -r label; do
  [ -n "$label" ] || continue
  echo "FAILED: the README's section \"$readme_heading\" does not explain the row: $label"
  fail=1
done < <(comm -23 <(echo "$labels") <(echo "$explained"))
while IFS= read -r label; do
  [ -n "$label" ] || continue
  echo "FAILED: the README's section \"$readme_heading\" explains a row the table lacks: $label"
  fail=1
done < <(comm -13 <(echo "$labels") <(echo "$explained"))
exit $fail
