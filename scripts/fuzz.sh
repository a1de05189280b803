#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UBSan in a build
# folder of their own, and runs each for a bounded time on a copy of its seed
# corpus (the seeds in the repository are never written to).
# Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build=${KALO_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKALO_BUILD_FUZZERS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Inputs as long as the largest line each decoder takes, so that the size
# limits are reached.
# A profile may be far longer; this is room enough to pass the nesting bound.
declare -A max_len=([request]=81920 [traffic]=131072 [profile]=16384 [marker]=8192)
for seeds in "$root"/tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  mkdir -p "$work/$name"
  log="$work/$name.log"
  echo "== fuzz_$name for ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/$name" "$seeds" >"$log" 2>&1; then
    tail -n 80 "$log"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [[ -e "$crash" ]] && { echo "-- input $crash (base64):"; base64 "$crash" | head -c 4000; echo; }
    done
    echo "fuzz_$name failed" >&2
    exit 1
  fi
  grep -E '^(Done|stat::(number_of_executed_units|peak_rss_mb))' "$log"
done
