#!/usr/bin/env bash
# Builds and runs the benchmarks, in the main build (its configuration builds
# them at -O2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/build.sh" "$build"
for b in "$build"/tests/bench/bench_*; do
  "$b" "$@"
done
