#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and their services need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev nlohmann-json3-dev libasio-dev libusb-1.0-0-dev libssl-dev openssl libsqlite3-dev
  libzint-dev libstb-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libzxing-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  cups cups-client cups-bsd
  g++-mingw-w64-x86-64 wine64
  qt6-base-dev xvfb xauth fonts-dejavu-core fonts-noto-color-emoji
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
