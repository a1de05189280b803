#!/usr/bin/env bash
# Connect and stop times of the installed chain (root): through the app's
# connection controller, and through the broker alone, in a private
# namespace with the stand-in service and core. Usage: bench-connect.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/install-deps.sh" >&2
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja >&2
cmake --build "$build" --target connection_e2e_tests >&2
exec "$build/tests/app/connection_e2e_tests" --bench "${1:-10}"
