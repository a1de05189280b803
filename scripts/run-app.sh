#!/usr/bin/env bash
# Builds the desktop app and opens its window. Without a display (no
# DISPLAY or WAYLAND_DISPLAY) it runs on a virtual X display instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/build.sh" "$build" >&2
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: running on a virtual one (xvfb-run); end it with Ctrl-C." >&2
  exec xvfb-run -a "$build/host/kalozuna" "$@"
fi
exec "$build/host/kalozuna" "$@"
