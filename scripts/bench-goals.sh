#!/usr/bin/env bash
# The table that ends `make bench`: each goal of bench/goals.txt beside the figure this run
# measured, and the verdict computed from the two; beside it the run's context figure that the
# goal names (what a raw receiver measured in its place), and the two figures of a ratio or a
# difference; the lines marked "info" above the goals as the run's context, with no verdict; the
# load average at the start in the head. A goal whose figure no benchmark wrote says so, and the
# head counts such goals and names the benchmarks that failed. Each column is as wide as its
# widest cell. The last line counts the goals met, missed and not measured again, for a reader
# who stops there: a missed goal does not fail make bench, since the figures depend on what
# else the machine runs, and the line says so beside the load average. Prints plain text (no
# colour), and exits 0: the table reports, it does not fail the run.
#
#   scripts/bench-goals.sh FIGURES_DIR [GOALS_FILE]
#
# FIGURES_DIR holds what the benchmarks of the run wrote: *.figures ("name value" lines, see
# bench/BenchFigures.h) and *.csv (Google Benchmark's --benchmark_out_format=csv, one file per
# program, named after it), loadavg, a copy of /proc/loadavg taken before the first benchmark,
# and failed, a "program exit-status" line for each benchmark that failed
# (scripts/run-benchmarks.sh writes it).
set -euo pipefail
dir=$1
goals=${2:-$(dirname "$0")/../bench/goals.txt}
shown=${2:-bench/goals.txt}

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

# The machine's load average when the benchmarks started (make bench copies /proc/loadavg), so
# that noise can be told from the library.
load="not recorded"
if [ -s "$dir/loadavg" ]; then
  load="$(head -n 1 "$dir/loadavg" | cut -d' ' -f1-3) (1, 5, 15 min) on $(nproc) cores"
fi
# The benchmarks that failed, each with its exit status (and the signal that status stands for).
failed=""
if [ -s "$dir/failed" ]; then
  while read -r program status; do
    text="$program (exit status $status"
    if [ "$status" -gt 128 ] 2>/dev/null && signal=$(kill -l $((status - 128)) 2>/dev/null); then
      text+=": signal $signal"
    fi
    failed+="${failed:+, }$text)"
  done < "$dir/failed"
fi
google_benchmark=0
if compgen -G "$dir/*.csv" > /dev/null; then google_benchmark=1; fi

figures | awk -v load="$load" -v google_benchmark="$google_benchmark" -v goals_file="$shown" \
  -v failed="$failed" '
  function trim(text) { sub(/[[:space:]]+$/, "", text); return text }
  function show(v, unit) {
    return sprintf((v >= 1000 || v <= -1000) ? "%.0f%s" : "%.4g%s", v, unit)
  }
  function widen(column, text) { if (length(text) > width[column]) width[column] = length(text) }
  # "A / B UNIT" or "A - B UNIT" after a "|": the two figures a ratio divides or a difference
  # subtracts, each shown with the unit.
  function operands(wanted,   word, n, unit) {
    n = split(wanted, word, /[[:space:]]+/)
    if (n < 3 || (word[2] != "/" && word[2] != "-")) return ""
    unit = (n >= 4 && word[4] != "-") ? " " word[4] : ""
    return ((word[1] in value) ? show(value[word[1]] + 0, unit) : "-") " " word[2] " " \
           ((word[3] in value) ? show(value[word[3]] + 0, unit) : "-")
  }
  FILENAME == "-" { value[$1] = $2; next }
  /^[[:space:]]*(#|$)/ { next }
  {
    line = $0; from = ""; beside = ""
    # What follows the first "|" between blanks (a topic such as 7|EQ| in the text is no
    # separator), each part after a "|" of its own: "context FIGURE", or the operands of a ratio
    # or a difference.
    parts = 0
    if (match(line, /[[:space:]]\|[[:space:]]/)) {
      parts = split(substr(line, RSTART + RLENGTH), part, /[[:space:]]\|[[:space:]]/)
      line = substr(line, 1, RSTART - 1); sub(/[[:space:]]+$/, "", line)
    }
    split(line, field, /[[:space:]]+/)
    if (field[1] == "") { for (i = 1; i < 5; ++i) field[i] = field[i + 1] }
    figure = field[1]; test = field[2]; target = field[3]; unit = (field[4] == "-") ? "" : " " field[4]
    what = line
    sub(/^[[:space:]]*[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+/, "", what)
    measured = (figure in value) ? show(value[figure] + 0, unit) : "-"
    for (p = 1; p <= parts; ++p) {
      wanted = part[p]; sub(/^[[:space:]]+/, "", wanted); sub(/[[:space:]]+$/, "", wanted)
      if (wanted ~ /^context[[:space:]]/) {
        # The context figure beside the goal, in the unit of the goal.
        sub(/^context[[:space:]]+/, "", wanted)
        beside = (wanted in value) ? show(value[wanted] + 0, unit) : "-"
      } else {
        from = operands(wanted)
      }
    }
    widen("what", what); widen("measured", measured)
    if (test == "info") {
      ++contexts; context_what[contexts] = what; context_measured[contexts] = measured
      context_from[contexts] = from
      next
    }
    goal = test " " target unit
    if (!(figure in value)) {
      verdict = "not measured"
      ++unmeasured
    } else {
      v = value[figure] + 0; t = target + 0
      met = (test == "<") ? v < t : (test == "<=") ? v <= t : (test == ">=") ? v >= t : \
            (test == ">") ? v > t : -1
      verdict = met == -1 ? "bad test " test : met ? "met" : "missed"
    }
    ++count; what_of[count] = what; measured_of[count] = measured; goal_of[count] = goal
    verdict_of[count] = verdict; beside_of[count] = beside; from_of[count] = from
    widen("goal", goal); widen("verdict", verdict); widen("beside", beside)
    if (verdict == "met") ++reached
    if (verdict == "missed") ++missed
  }
  END {
    # Every column as wide as its widest cell, the label column shared by both parts, so that the
    # figures stay aligned whatever the length of a row label.
    if (contexts) widen("what", "context of the run (no target)")
    widen("what", "goal"); widen("measured", "measured"); widen("goal", "target")
    widen("verdict", "verdict"); widen("beside", "context")
    head = "%-" width["what"] "s  %" width["measured"] "s  "
    goal_format = head "%" width["goal"] "s  %-" width["verdict"] "s  %" width["beside"] "s  %s"
    context_format = head "%s"
    if (google_benchmark) {
      print ""
      print "Google Benchmark'"'"'s \"Library was built as DEBUG\" warning above is about the installed"
      print "benchmark library (the distribution'"'"'s package), not about this Release build."
    }
    printf "\n== goals (%s): %d of %d met, %d not measured; load average at the start: %s\n", \
      goals_file, reached, count, unmeasured, load
    if (failed != "") printf "== benchmarks that failed: %s\n", failed
    if (contexts) {
      print trim(sprintf(context_format, "context of the run (no target)", "measured", "from"))
      for (i = 1; i <= contexts; ++i) {
        print trim(sprintf(context_format, context_what[i], context_measured[i], context_from[i]))
      }
      print ""
    }
    print trim(sprintf(goal_format, "goal", "measured", "target", "verdict", "context", "from"))
    for (i = 1; i <= count; ++i) {
      print trim(sprintf(goal_format, what_of[i], measured_of[i], goal_of[i], verdict_of[i],
                         beside_of[i], from_of[i]))
    }
    print ""
    printf "== %d of %d goals met, %d missed, %d not measured; the figures depend on the machine'"'"'s load (load average at the start: %s); a missed goal does not fail make bench%s.\n", \
      reached, count, missed, unmeasured, load, failed != "" ? ", a failed benchmark does" : ""
  }' - "$goals"
