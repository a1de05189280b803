#!/usr/bin/env bash
# The app's CPU share on the home screen at rest, with the VPN off and on,
# over N seconds of each (default 60): the running app offscreen against
# the stand-in service and the fake broker. Usage: bench-home-idle.sh [seconds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
build_target bench_home_idle
exec "$build/tests/bench/bench_home_idle" "${1:-60}" --gtest_brief=1
