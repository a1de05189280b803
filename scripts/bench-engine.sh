#!/usr/bin/env bash
# Reports the engine's connect overhead over several runs: the time from the
# request line to {"state":"connected"} minus the stand-in core's own time
# from its start to its adapter being up. Needs root (a private network
# namespace and a TUN adapter). Usage: scripts/bench-engine.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/build.sh" "$build" >/dev/null
"$build/tests/engine_overhead" "${1:-10}"
