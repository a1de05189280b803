#!/usr/bin/env bash
# Requests per second of the app's API client against plain libcurl multi,
# with 1 and 16 requests in flight, over the loopback stand-in service
# (the main build, at -O2). Usage: scripts/bench-api.sh [requests]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/build.sh" "$build" >/dev/null
"$build/tests/bench/api_client_bench" "$@"
