#!/usr/bin/env bash
# The live-session example against the test servers, with no outside server: starts
# nvqqx_testserver on a loopback address of its own, runs the example with the account the
# server prints, and stops the server again.
#
#   [DEMO_HOST=127.X.Y.Z] scripts/run-demo.sh [SERVER [EXAMPLE]]
#   [DEMO_HOST=127.X.Y.Z] scripts/run-demo.sh --check-host
#
# SERVER defaults to build/testservers/nvqqx_testserver, EXAMPLE to
# build/examples/live_session_demo (CI passes one built against the installed package).
# DEMO_HOST (make demo DEMO_HOST=...) is the address of 127.0.0.0/8 the servers listen on; one in
# use, or not such an address, ends the run with what to do. Unset or empty, a random one of
# 127.0.0.2-251, another at each try while one is in use (another run on the machine).
# --check-host checks DEMO_HOST alone and starts nothing: make demo asks before it builds.
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/testservers/nvqqx_testserver}
example=${2:-build/examples/live_session_demo}

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# An address the servers can listen on: 127.X.Y.Z, each part a number up to 255 written without
# leading zeros (which some readers take for octal). Names (localhost) are refused as well.
is_loopback_address() {
  local part
  [[ $1 =~ ^127\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$ ]] || return 1
  for part in "${BASH_REMATCH[@]:1}"; do
    [ "$part" -le 255 ] || return 1
  done
}

given=${DEMO_HOST:-}
tries=3
if [ -n "$given" ]; then
  if ! is_loopback_address "$given"; then
    echo "DEMO_HOST=$given: not a loopback address; give one of 127.0.0.0/8 as 127.X.Y.Z" \
      "(make demo DEMO_HOST=127.0.0.85), or leave DEMO_HOST unset for a free one" >&2
    exit 2
  fi
  tries=1
fi
[ "${1:-}" = --check-host ] && exit 0

# Another run on this machine may hold an address: each try takes another one, unless one was
# given.
ready=
for ((try = 1; try <= tries; ++try)); do
  host=${given:-127.0.0.$((2 + (RANDOM % 250)))}
  mkfifo "$work/server.out"
  "$server" --host "$host" --ca-file "$work/ca.pem" --publish-rate 50 \
    > "$work/server.out" 2> "$work/server.err" &
  server_pid=$!
  declare -A found=()
  exec {out}< "$work/server.out"
  while read -r -t 30 name value <&"$out"; do
    if [ "$name" = ready ]; then ready=1; break; fi
    found[$name]=$value
  done
  exec {out}<&-
  rm -f "$work/server.out"
  [ -n "$ready" ] && break
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  # A failure other than an address in use ends the demo with the server's own text (for
  # port 443, what to do).
  if ! grep -q 'Address already in use' "$work/server.err"; then
    cat "$work/server.err" >&2
    exit 1
  fi
  if [ -n "$given" ]; then
    cat "$work/server.err" >&2
    echo "DEMO_HOST=$given: the address is in use (another program listens on one of the test" \
      "servers' ports there): choose another, or leave DEMO_HOST unset for a free one" >&2
    exit 1
  fi
done
if [ -z "$ready" ]; then
  echo "the test servers could not start on a free loopback address" >&2
  exit 1
fi
echo "test servers on $host"

# The example runs in a directory of its own: it reads and writes files in its working directory.
mkdir -p "$work/session"
example=$(realpath "$example")
# The library's own log goes to the standard error stream: kept aside, shown if the run fails.
if ! (cd "$work/session" && SSL_CERT_FILE="${found[ca_file]}" "$example" "${found[auth_host]}" \
  "${found[user]}" "${found[serial]}" "${found[key_id]}" "${found[key]}" "${found[counter]}" . \
  2> "$work/library.log"); then
  echo "--- the library's log:" >&2
  cat "$work/library.log" >&2
  exit 1
fi
