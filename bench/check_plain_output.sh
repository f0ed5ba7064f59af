#!/usr/bin/env bash
# Runs a benchmark with its output going into a pipe, as `make bench > file` has it, and fails
# when the output holds a terminal control sequence (an escape character): output that is not a
# terminal stays plain text, whatever TERM says.
#
#   bench/check_plain_output.sh PROGRAM [ARGUMENTS...]
set -uo pipefail
if ! out=$(TERM=xterm-256color "$@" 2>&1); then
  echo "$out"
  exit 1
fi
if grep -q $'\e' <<<"$out"; then
  echo "control sequences in output that is not a terminal:"
  cat -v <<<"$out" | head -5
  exit 1
fi
echo "plain output"
