#!/usr/bin/env bash
# The desktop host's start: from the program's start to its window's first
# frame, and a second start (which shows the first copy's window) to its
# exit, on a private X display, N runs (default 10). Usage:
# bench-host-start.sh [runs]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
build_target bench_host_start
exec "$build/tests/bench/bench_host_start" "${1:-10}"
