#!/usr/bin/env bash
# What make demo runs around the build and the examples, with stand-ins for the test server, the
# example and the build:
# - scripts/run-demo.sh: the loopback address that DEMO_HOST names, and a clear refusal of one that
#   is not a loopback address or is in use (the server started once, on that address, or not at
#   all); without DEMO_HOST, a random one of 127.0.0.2-251, another at each try while one is in use.
# - scripts/build-progress.sh: the build's progress lines shown while it runs, its whole output
#   kept in the log, its exit status passed on, and the log's tail shown when it fails.
#
#   tests/check_demo_scripts.sh
set -u
cd "$(dirname "$0")/.." || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
failed() {
  echo "FAILED: $1"
  fail=1
}

# The stand-in server records each start's host, and answers as the test server does: an address
# listed in busy, or any address while fewer starts than busy_starts have been made, is in use.
cat > "$work/server" <<'SERVER'
#!/usr/bin/env bash
host= ca=
while [ $# -gt 1 ]; do
  case $1 in
    --host) host=$2 ;;
    --ca-file) ca=$2 ;;
  esac
  shift 2
done
echo "$host" >> "$STANDIN/started"
starts=$(wc -l < "$STANDIN/started")
if grep -qxF -- "$host" "$STANDIN/busy" 2>/dev/null ||
   [ "$starts" -le "$(cat "$STANDIN/busy_starts" 2>/dev/null || echo 0)" ]; then
  echo "nvqqx_testserver: test listener: cannot listen on $host:443: Address already in use" >&2
  exit 1
fi
printf '%s\n' "auth_host $host:7000" "ca_file $ca" "user alice" "serial 1234" "key_id key-1" \
  "key 00ff" "counter 0" ready
trap 'exit 0' TERM
while :; do sleep 0.2; done
SERVER
cat > "$work/example" <<'EXAMPLE'
#!/usr/bin/env bash
echo "example: $*"
EXAMPLE
chmod +x "$work/server" "$work/example"

# demo [DEMO_HOST]: runs run-demo.sh against the stand-ins, in a fresh state; sets status, out
# (standard output and error) and started (the hosts the server was started on, one a line).
demo() {
  export STANDIN="$work/state"
  rm -rf "$STANDIN"
  mkdir "$STANDIN"
  [ -n "${busy:-}" ] && printf '%s\n' "$busy" > "$STANDIN/busy"
  [ -n "${busy_starts:-}" ] && echo "$busy_starts" > "$STANDIN/busy_starts"
  if [ $# -gt 0 ]; then
    out=$(DEMO_HOST=$1 scripts/run-demo.sh "$work/server" "$work/example" 2>&1)
  else
    out=$(env -u DEMO_HOST scripts/run-demo.sh "$work/server" "$work/example" 2>&1)
  fi
  status=$?
  started=$(cat "$STANDIN/started" 2>/dev/null)
}

# The address given is the one used, and the example gets the server's account on it.
busy='' busy_starts=''
demo 127.0.0.85
[ "$status" -eq 0 ] || failed "DEMO_HOST=127.0.0.85: exit status $status: $out"
[ "$started" = 127.0.0.85 ] || failed "DEMO_HOST=127.0.0.85: server started on: $started"
grep -q '^test servers on 127\.0\.0\.85$' <<< "$out" || failed "DEMO_HOST=127.0.0.85: $out"
grep -q '^example: 127\.0\.0\.85:7000 alice 1234 key-1 00ff 0 \.$' <<< "$out" ||
  failed "DEMO_HOST=127.0.0.85: the example's arguments: $out"

# Not a loopback address: refused before any server starts, naming the variable.
for host in 10.0.0.85 127.0.0.256 127.0.0.085 127.0.0 127.0.0.85.1 localhost ::1 '127.0.0.85 ' \
  127.0.0.x; do
  demo "$host"
  [ "$status" -ne 0 ] || failed "DEMO_HOST='$host' accepted"
  [ -z "$started" ] || failed "DEMO_HOST='$host': a server was started on: $started"
  grep -q "DEMO_HOST=$host: not a loopback address" <<< "$out" ||
    failed "DEMO_HOST='$host': no clear refusal: $out"
  # make demo asks before it builds.
  if check=$(DEMO_HOST=$host scripts/run-demo.sh --check-host 2>&1) ||
     ! grep -q "DEMO_HOST=$host: not a loopback address" <<< "$check"; then
    failed "DEMO_HOST='$host' passes --check-host: $check"
  fi
done
check=$(DEMO_HOST=127.0.0.85 scripts/run-demo.sh --check-host 2>&1) ||
  failed "DEMO_HOST=127.0.0.85 refused by --check-host: $check"

# In use: refused after that one try, no other address taken in its place.
busy=127.0.0.85
demo 127.0.0.85
[ "$status" -ne 0 ] || failed "DEMO_HOST in use accepted"
[ "$started" = 127.0.0.85 ] || failed "DEMO_HOST in use: server started on: $started"
grep -q 'DEMO_HOST=127\.0\.0\.85: the address is in use' <<< "$out" ||
  failed "DEMO_HOST in use: no clear refusal: $out"

# Without DEMO_HOST: random addresses of 127.0.0.2-251, another at each try while in use.
busy='' busy_starts=2
demo
[ "$status" -eq 0 ] || failed "random address: exit status $status: $out"
[ "$(wc -l <<< "$started")" -eq 3 ] || failed "random address: not 3 tries: $started"
while read -r host; do
  last=${host##127.0.0.}
  if ! [[ $host =~ ^127\.0\.0\.[0-9]+$ ]] || [ "$last" -lt 2 ] || [ "$last" -gt 251 ]; then
    failed "random address out of 127.0.0.2-251: $host"
  fi
done <<< "$started"
grep -q "^test servers on $(tail -n 1 <<< "$started")\$" <<< "$out" ||
  failed "random address: not the one that started: $out"
busy_starts=3
demo
[ "$status" -ne 0 ] || failed "three addresses in use accepted"
grep -q 'could not start on a free loopback address' <<< "$out" ||
  failed "three addresses in use: $out"

# The build's progress: the stand-in build goes on only once the line it printed has been shown,
# so the check waits for the progress lines rather than for a time. A line comes at every
# interval: before the first progress line it says that none has come yet, and a step that takes
# long (here one that prints nothing more) is shown again, with the time moved on, however long a
# compilation takes: its line must come three times (within a minute, when the interval is a
# second).
cat > "$work/build" <<'BUILD'
#!/usr/bin/env bash
shown() {  # waits (a minute at most) until the progress output shows $1, ${2:-1} times
  for _ in $(seq 600); do
    [ "$(grep -cF -- "$1" "$PROGRESS_OUT")" -ge "${2:-1}" ] && return 0
    sleep 0.1
  done
  return 1
}
echo "-- configuring nothing"
shown "(no progress line yet)" || exit 89
echo "[ 10%] Building CXX object one.cpp.o"
shown "[ 10%] Building CXX object one.cpp.o" || exit 90
echo "[ 60%] Building CXX object two.cpp.o"
shown "[ 60%] Building CXX object two.cpp.o" 3 || exit 91
if [ "$1" = fail ]; then
  echo "two.cpp:1:1: error: broken"
  exit 3
fi
echo "[100%] Built target two"
BUILD
chmod +x "$work/build"
export PROGRESS_OUT="$work/progress.out"
PROGRESS_SECONDS=1 scripts/build-progress.sh "$work/build.log" "$work/build" ok > "$PROGRESS_OUT" 2>&1
status=$?
[ "$status" -eq 0 ] || failed "build: exit status $status: $(cat "$PROGRESS_OUT")"
# Each showing carries the time since the start.
grep -qE '^  [0-9]+ min [0-9]{2} s: \[ 60%\] Building CXX object two\.cpp\.o$' "$PROGRESS_OUT" ||
  failed "build: a progress line without its time: $(cat "$PROGRESS_OUT")"
if ! grep -q 'Built target two' "$work/build.log" || ! grep -q 'configuring nothing' "$work/build.log"; then
  failed "build: the log lacks the build's output: $(cat "$work/build.log")"
fi
grep -q 'configuring nothing' "$PROGRESS_OUT" &&
  failed "build: more than the progress shown: $(cat "$PROGRESS_OUT")"
PROGRESS_SECONDS=1 scripts/build-progress.sh "$work/failed.log" "$work/build" fail > "$PROGRESS_OUT" 2>&1
status=$?
[ "$status" -eq 3 ] || failed "failed build: exit status $status, not 3"
grep -q '^two.cpp:1:1: error: broken$' "$PROGRESS_OUT" ||
  failed "failed build: the log's tail not shown: $(cat "$PROGRESS_OUT")"
grep -qF "$work/failed.log" "$PROGRESS_OUT" ||
  failed "failed build: the log not named: $(cat "$PROGRESS_OUT")"
exit $fail
