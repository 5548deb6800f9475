#!/usr/bin/env bash
# Builds the Debian package (CPack DEB) of corvane-server, corvane-daemon and corvanectl, with
# their man pages, systemd units and bash completion; prints the .deb's path as its last line.
#   scripts/package.sh
# BUILD_DIR (default build): an existing configured tree is reused as it is (CI's, already
# built), otherwise a release tree without tests is configured there. Only the three programs
# are built.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF \
    -DCORVANE_BENCH=OFF >/dev/null
else
  # Picks up the packaging rules in a tree configured before they existed.
  cmake "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target corvane-server corvane-daemon corvanectl >/dev/null
out="$build/package"
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$PWD/package" >"$PWD/package/cpack.log") || {
  cat "$out/cpack.log" >&2
  exit 1
}
deb=$(ls "$out"/corvane_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
