#!/usr/bin/env bash
# Checks that a built or installed shared library carries the hardening it is built with: its
# relocations are read-only after start-up (a GNU_RELRO segment and BIND_NOW: full RELRO), its
# functions with buffers on the stack check a canary (__stack_chk_fail), and, in a build with
# optimisation and no sanitizer, glibc's checked functions (__*_chk) stand in where the size of
# the destination is known.
#
#   tests/check_hardening.sh LIBRARY [--no-fortify]
set -u
lib=$1
fortify=1
[ "${2:-}" = --no-fortify ] && fortify=0
fail=0

if ! readelf -lW "$lib" | grep -q 'GNU_RELRO'; then
  echo "$lib: no GNU_RELRO segment (linked without -z relro)"
  fail=1
fi
if ! readelf -dW "$lib" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW'; then
  echo "$lib: BIND_NOW is not set (linked without -z now: partial RELRO)"
  fail=1
fi
undefined=$(nm -D --undefined-only "$lib" | awk '{ print $2 }' | sed 's/@.*//')
if ! grep -qx '__stack_chk_fail' <<< "$undefined"; then
  echo "$lib: calls no __stack_chk_fail (built without -fstack-protector-strong)"
  fail=1
fi
checked=$(grep -E '^__[a-z0-9_]+_chk$' <<< "$undefined" | grep -vx '__stack_chk_fail' | sort -u)
if [ "$fortify" = 1 ] && [ -z "$checked" ]; then
  echo "$lib: calls no checked function __*_chk (built without -D_FORTIFY_SOURCE)"
  fail=1
fi

if [ "$fail" = 0 ]; then
  echo "$lib: full RELRO, stack protector$([ "$fortify" = 1 ] && echo ", checked functions: $(echo $checked)")"
fi
exit $fail
