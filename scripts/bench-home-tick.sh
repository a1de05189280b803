#!/usr/bin/env bash
# One home tick's statistics read with a 64-route frame through the real
# consumers, and the Advanced panel's rebuild for 100 routes, N rounds of
# each (default 2000). Usage: bench-home-tick.sh [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
build_target bench_home_tick
QT_QPA_PLATFORM=offscreen exec "$build/tests/bench/bench_home_tick" "${1:-2000}" --gtest_brief=1
