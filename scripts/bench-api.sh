#!/usr/bin/env bash
# Requests per second of the app's API client against plain libcurl multi,
# with 1 and 16 requests in flight, over the loopback stand-in service
# (release build). Usage: scripts/bench-api.sh [requests]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BENCH_BUILD_DIR:-"$root/build-bench"}
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKALO_BUILD_TESTS=OFF >/dev/null
"$build/tests/bench/api_client_bench" "$@"
