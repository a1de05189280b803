#!/usr/bin/env bash
# Runs the Windows build's tests (scripts/build-windows.sh) under Wine: a
# fresh Wine prefix in a temporary folder for each run, no display, Wine's
# own messages off. The prefix and its server go away at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-windows}"

WINEPREFIX="$(mktemp -d /tmp/kalo-wine-XXXXXX)"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver=/usr/lib/wine/wineserver
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Making the prefix takes a few seconds; once, before the first test.
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
"$wineserver" -w

cd "$build"
ctest --output-on-failure -j "$(nproc)" "${@:2}"
