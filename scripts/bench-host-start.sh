#!/usr/bin/env bash
# The desktop host's start: from the program's start to its window's first
# frame, and a second start (which shows the first copy's window) to its
# exit, on a private X display, N runs (default 10). Usage:
# bench-host-start.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/install-deps.sh" >&2
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DKALO_BUILD_BENCHMARKS=ON >&2
cmake --build "$build" --target bench_host_start >&2
exec "$build/tests/bench/bench_host_start" "${1:-10}"
