#!/usr/bin/env bash
# What `make bench` runs once the benchmarks are built: each benchmark program given, one after
# the other, each writing its figures into FIGURES_DIR (Google Benchmark programs as CSV, the
# others through BENCH_FIGURES, see bench/BenchFigures.h), then the table of the goals of
# GOALS_FILE (scripts/bench-goals.sh). A program that fails does not stop the others: what it
# measured before it failed stays, its name and exit status go to FIGURES_DIR/failed, and the
# table's head names it. Exits 1 after the table when a program failed, else 0.
#
#   scripts/run-benchmarks.sh FIGURES_DIR GOALS_FILE PROGRAM...
#
# FIGURES_DIR is emptied first; it gets loadavg, a copy of /proc/loadavg, before the first
# program starts. Colour only on a terminal.
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 FIGURES_DIR GOALS_FILE PROGRAM..." >&2
  exit 2
fi
figures=$1
goals=$2
shift 2
rm -rf "$figures"
mkdir -p "$figures"
cat /proc/loadavg > "$figures/loadavg"
if [ -t 1 ]; then color=auto; else color=false; fi

failed=0
for program in "$@"; do
  name=$(basename "$program")
  echo "== $program"
  BENCH_FIGURES="$figures/$name.figures" "$program" --benchmark_counters_tabular=true \
    --benchmark_color=$color --benchmark_out="$figures/$name.csv" --benchmark_out_format=csv
  status=$?
  if [ $status -ne 0 ]; then
    echo "== $name failed (exit status $status); the benchmarks after it still run"
    echo "$name $status" >> "$figures/failed"
    failed=1
  fi
done
"$(dirname "$0")/bench-goals.sh" "$figures" "$goals"
exit $failed
