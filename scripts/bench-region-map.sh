#!/usr/bin/env bash
# The shipped region map: the asset's read and parse, lookups per second at
# random points, and peak memory (the main build, at -O2).
# Usage: scripts/bench-region-map.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
build_target region_map_bench
"$build/tests/bench/region_map_bench"
