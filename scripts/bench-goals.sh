#!/usr/bin/env bash
# The table that ends `make bench`: each goal of bench/goals.txt beside the figure this run
# measured, and the verdict computed from the two. A goal whose figure no benchmark wrote says
# so. Prints plain text (no colour), and exits 0: the table reports, it does not fail the run.
#
#   scripts/bench-goals.sh FIGURES_DIR [GOALS_FILE]
#
# FIGURES_DIR holds what the benchmarks of the run wrote: *.figures ("name value" lines, see
# bench/BenchFigures.h) and *.csv (Google Benchmark's --benchmark_out_format=csv, one file per
# program, named after it).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
goals=${2:-bench/goals.txt}

# Every figure as "name value": the CSV rows become PROGRAM/BENCHMARK/real_ns and cpu_ns (in
# nanoseconds whatever the time unit) and PROGRAM/BENCHMARK/COUNTER for each user counter.
figures() {
  cat "$dir"/*.figures 2>/dev/null || true
  for csv in "$dir"/*.csv; do
    [ -e "$csv" ] || continue
    awk -F, -v program="$(basename "$csv" .csv)" '
      function clean(text) { gsub(/"/, "", text); return text }
      !header && $1 == "name" { for (i = 1; i <= NF; ++i) column[i] = clean($i); header = NF; next }
      header && NF >= 5 {
        name = program "/" clean($1)
        scale = $5 == "us" ? 1e3 : $5 == "ms" ? 1e6 : $5 == "s" ? 1e9 : 1
        if ($3 != "") print name "/real_ns", $3 * scale
        if ($4 != "") print name "/cpu_ns", $4 * scale
        for (i = 11; i <= header; ++i) if ($i != "") print name "/" column[i], $i
      }' "$csv"
  done
}

figures | awk '
  FILENAME == "-" { value[$1] = $2; next }
  /^[[:space:]]*(#|$)/ { next }
  {
    figure = $1; test = $2; target = $3; unit = ($4 == "-") ? "" : " " $4
    what = $0
    sub(/^[[:space:]]*[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+/, "", what)
    goal = test " " target unit
    if (!(figure in value)) {
      measured = "-"; verdict = "not measured"
    } else {
      v = value[figure] + 0; t = target + 0
      met = (test == "<") ? v < t : (test == "<=") ? v <= t : (test == ">=") ? v >= t : \
            (test == ">") ? v > t : -1
      verdict = met == -1 ? "bad test " test : met ? "met" : "missed"
      measured = sprintf((v >= 1000 || v <= -1000) ? "%.0f%s" : "%.4g%s", v, unit)
    }
    rows[++count] = sprintf("%-78s %12s %12s  %s", what, measured, goal, verdict)
    if (verdict == "met") ++reached
  }
  END {
    printf "\n== goals (bench/goals.txt): %d of %d met\n", reached, count
    printf "%-78s %12s %12s  %s\n", "goal", "measured", "target", "verdict"
    for (i = 1; i <= count; ++i) print rows[i]
  }' - "$goals"
