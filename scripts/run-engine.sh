#!/usr/bin/env bash
# Builds the engine and runs it on this terminal: type one request line per
# line (JSON), end the input with Ctrl-D. Frames are printed as they come.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/build.sh" "$build" >&2
exec "$build/runtime/kalo-engine"
