#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks it, installs it on this machine,
# checks what was installed, and removes it again.
#   bash tools/package_check.sh [BUILD_DIR]
# Exit 77 (skipped) when this is not a Debian machine on which the package can be installed (not root).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${1:-build}")
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null || ! command -v lintian >/dev/null; then
  echo "package check skipped: needs root, apt-get and lintian"
  exit 77
fi
OUT="$BUILD_DIR/package-check"
rm -rf "$OUT"
mkdir -p "$OUT"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$OUT" >"$OUT/cpack.log" || { cat "$OUT/cpack.log"; exit 1; }
DEB=$(ls "$OUT"/mealbrook-printer-agent_*.deb)

echo "== contents"
dpkg-deb -c "$DEB" | awk '{print $6}' | sort >"$OUT/contents"
for f in ./usr/bin/mealbrook-printer-agent ./usr/share/applications/mealbrook-printer-agent.desktop \
         ./usr/share/icons/hicolor/48x48/apps/mealbrook-printer-agent.png \
         ./usr/share/icons/hicolor/256x256/apps/mealbrook-printer-agent.png \
         ./usr/share/icons/hicolor/scalable/apps/mealbrook-printer-agent.svg \
         ./lib/systemd/system/mealbrook-printer-agent.service \
         ./usr/share/doc/mealbrook-printer-agent/examples/60-mealbrook-printers.rules \
         ./usr/share/doc/mealbrook-printer-agent/copyright \
         ./usr/share/man/man1/mealbrook-printer-agent.1.gz; do
  grep -qx "$f" "$OUT/contents" || { echo "missing from the package: $f"; exit 1; }
done
dpkg-deb -f "$DEB" Depends | grep -q "libqt6widgets6" || { echo "dependencies not computed"; exit 1; }

echo "== lintian"
# (It warns that it runs as root on standard error; what it says of the package goes to standard output.)
lintian --fail-on error,warning "$DEB" 2>/dev/null

echo "== installed"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$DEB" >"$OUT/install.log" 2>&1 || { cat "$OUT/install.log"; exit 1; }
trap 'apt-get remove -y -qq mealbrook-printer-agent >/dev/null 2>&1 || true' EXIT
version=$(/usr/bin/mealbrook-printer-agent --version)
echo "$version"
[ "$version" = "mealbrook-printer-agent $(dpkg-deb -f "$DEB" Version)" ] || { echo "unexpected version: $version"; exit 1; }
desktop-file-validate /usr/share/applications/mealbrook-printer-agent.desktop
systemd-analyze verify /lib/systemd/system/mealbrook-printer-agent.service
[ "$(systemctl is-enabled mealbrook-printer-agent 2>/dev/null || true)" != enabled ] || { echo "the unit must not be enabled"; exit 1; }
man -w mealbrook-printer-agent >/dev/null
# The manual and --help name the same options.
for opt in $(/usr/bin/mealbrook-printer-agent --help | grep -o -- '--[a-z]*' | sort -u); do
  zcat /usr/share/man/man1/mealbrook-printer-agent.1.gz | sed 's/\\-/-/g' | grep -q -- "$opt" || { echo "not in the manual: $opt"; exit 1; }
done
echo "package check passed: $(basename "$DEB")"
