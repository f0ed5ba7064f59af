#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent:
# it asks dpkg what is missing and only runs apt-get when something is.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config make
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzmq3-dev cppzmq-dev
  libssl-dev openssl
  libcrypto++-dev
  liblz4-dev
  libboost-all-dev
  libtinyxml-dev
  rapidjson-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
