#!/usr/bin/env bash
# The installed package used the way an application uses it: installed into a temporary prefix,
# the examples built against it and run, the live example against the test servers.
#
#   scripts/install-check.sh [BUILD]
#
# BUILD is a configured and built build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > /dev/null
cmake -S examples -B "$prefix/example-build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/example-build" -j"$jobs"
(cd examples && LD_LIBRARY_PATH="$prefix/lib" "$prefix/example-build/md_message_demo" > /dev/null)
LD_LIBRARY_PATH="$prefix/lib" scripts/run-demo.sh "$build/testservers/nvqqx_testserver" \
  "$prefix/example-build/live_session_demo" > /dev/null
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --exists nvqqx_x64
echo "install check passed"
