#!/usr/bin/env bash
# Runs a build with its whole output in LOG and shows its progress meanwhile: every
# PROGRESS_SECONDS seconds (default 10) the build's latest progress line ("[ 45%] Building ...",
# or "[12/345] ..." with Ninja) with the time since the start. A step that takes long (a large
# compilation, the link) shows its line again with the time moved on, so that a line comes at
# every interval and a build at work never looks stopped. When the build fails, the log's last
# 80 lines and where the whole log is. Exits with the build's exit status.
#
#   scripts/build-progress.sh LOG COMMAND [ARGUMENT...]
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 LOG COMMAND [ARGUMENT...]" >&2
  exit 2
fi
log=$1
shift
interval=${PROGRESS_SECONDS:-10}

"$@" > "$log" 2>&1 &
build=$!
# An interrupted make demo (Ctrl-C) stops the build with it.
trap 'kill "$build" 2>/dev/null' EXIT

start=$SECONDS
next=$((start + interval))
while kill -0 "$build" 2>/dev/null; do
  sleep 0.5
  [ "$SECONDS" -ge "$next" ] || continue
  next=$((SECONDS + interval))
  latest=$(grep -E '^\[ *[0-9]+%\]|^\[[0-9]+/[0-9]+\]' "$log" | tail -n 1)
  elapsed=$((SECONDS - start))
  printf '  %d min %02d s: %s\n' $((elapsed / 60)) $((elapsed % 60)) "${latest:-(no progress line yet)}"
done
wait "$build"
status=$?
trap - EXIT
if [ "$status" -ne 0 ]; then
  tail -n 80 "$log"
  echo "the build failed (exit status $status); the whole log is $log"
fi
exit "$status"
