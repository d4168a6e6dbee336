#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and their services need.
#   bash tools/setup.sh            everything, the test toolchain included
#   bash tools/setup.sh --program  only what the program and the demo need (tools/run.sh)
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev nlohmann-json3-dev libasio-dev libusb-1.0-0-dev libssl-dev openssl libsqlite3-dev zlib1g-dev
  libzint-dev libstb-dev libcpp-httplib-dev
  cups cups-client cups-bsd libcups2-dev
  qt6-base-dev fonts-dejavu-core fonts-noto-color-emoji
  libharfbuzz-dev libfreetype-dev libfribidi-dev libfontconfig-dev fonts-noto-core fonts-noto-cjk fonts-noto-mono libcli11-dev
)
if [ "${1:-}" != "--program" ]; then
  PACKAGES+=(
    googletest libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev libzxing-dev libharfbuzz-bin nghttp2-proxy
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64 wine64
    xvfb xauth x11-utils trayer lintian desktop-file-utils dpkg-dev fakeroot
    postgresql libpq-dev
  )
fi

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
