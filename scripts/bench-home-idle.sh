#!/usr/bin/env bash
# The app's CPU share on the home screen at rest, with the VPN off and on,
# over N seconds of each (default 60): the running app offscreen against
# the stand-in service and the fake broker. Usage: bench-home-idle.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/install-deps.sh" >&2
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DKALO_BUILD_BENCHMARKS=ON >&2
cmake --build "$build" --target bench_home_idle >&2
exec "$build/tests/bench/bench_home_idle" "${1:-60}" --gtest_brief=1
