#!/usr/bin/env bash
# First, a build directory configured a second time keeps every compile flag. Then the installed
# package used the way an application uses it: installed stripped into a temporary prefix and
# moved, its dynamic symbols and its hardening checked, the examples built against it with CMake
# and with pkg-config and run, the live example against the installed test server program.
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

# A second configure of the same directory must leave every flags.make as it was: a flag that
# moves rebuilds everything it reaches.
scratch="$prefix/configure-twice"
copy_flags() {
  mkdir -p "$1"
  (cd "$scratch" && find . -name flags.make -exec cp --parents {} "$1" \;)
}
cmake -S . -B "$scratch" > "$prefix/configure.log"
copy_flags "$prefix/flags-1"
cmake -S . -B "$scratch" > "$prefix/configure.log"
copy_flags "$prefix/flags-2"
if ! diff -r "$prefix/flags-1" "$prefix/flags-2"; then
  echo "a second configure of the same build directory changed the compile flags above" >&2
  exit 1
fi
echo "configured twice: $(find "$prefix/flags-1" -name flags.make | wc -l) flags.make files unchanged"
rm -rf "$scratch" "$prefix/flags-1" "$prefix/flags-2"

# Installed, then moved: nothing in the package may depend on the prefix it was configured or
# installed with.
cmake --install "$build" --prefix "$prefix/staged" --strip > /dev/null
root="$prefix/moved"
mv "$prefix/staged" "$root"
# No LD_LIBRARY_PATH: the examples must find the library the way the README says, through the
# run path that CMake writes into a program it builds, or the one given to the linker beside
# pkg-config's flags.
unset LD_LIBRARY_PATH

# Installed stripped, as the README says: no debug information in what an application ships.
for file in "$root/lib/libnvqqx_x64.so.1" "$root/bin/nvqqx_testserver"; do
  [ -e "$file" ] || continue
  if readelf -S "$file" | grep -q '\.debug_'; then
    echo "$file was installed with its debug information ($(du -hL "$file" | cut -f1))" >&2
    exit 1
  fi
done

# The library exports its interface and nothing else.
tests/check_exports.sh "$root/lib/libnvqqx_x64.so.1"

# It carries the hardening it was built with: full RELRO, stack canaries and, in a build with
# optimisation, glibc's checked functions.
no_fortify=--no-fortify
if grep -qx 'NVQQX_FORTIFY:INTERNAL=ON' "$build/CMakeCache.txt"; then no_fortify=; fi
tests/check_hardening.sh "$root/lib/libnvqqx_x64.so.1" $no_fortify

# The examples built with CMake's package and with pkg-config's flags, each run.
cmake -S examples -B "$prefix/example-build" -DCMAKE_PREFIX_PATH="$root" > /dev/null
cmake --build "$prefix/example-build" -j"$jobs"
mkdir -p "$prefix/pkg-config-build"
export PKG_CONFIG_PATH="$root/lib/pkgconfig"
flags="$(pkg-config --cflags --libs nvqqx_x64) -Wl,-rpath,$(pkg-config --variable=libdir nvqqx_x64)"
for example in md_message_demo live_session_demo; do
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++17 -o "$prefix/pkg-config-build/$example" "examples/$example.cpp" $flags
done

# The installed test server program, which an application's own tests can run a session
# against, names the topics it publishes.
server="$root/bin/nvqqx_testserver"
for topic in '7|EQ|GB|VOD|' '8|FX|XX|EURUSD|'; do
  if ! "$server" --help | grep -qF "$topic"; then
    echo "nvqqx_testserver --help does not name the topic $topic" >&2
    exit 1
  fi
done
for dir in example-build pkg-config-build; do
  (cd examples && "$prefix/$dir/md_message_demo" > /dev/null)
  scripts/run-demo.sh "$server" "$prefix/$dir/live_session_demo" > /dev/null
done
echo "install check passed"
