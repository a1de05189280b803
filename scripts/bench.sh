#!/usr/bin/env bash
# Builds and runs the benchmarks (release build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BENCH_BUILD_DIR:-"$root/build-bench"}
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKALO_BUILD_TESTS=OFF
for b in "$build"/tests/bench/bench_*; do
  "$b" "$@"
done
