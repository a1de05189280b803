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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKALO_BUILD_FUZZERS=ON -DKALO_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
# One target per seed folder; only those are built.
names=()
for seeds in "$root"/tests/fuzz/corpus/*/; do names+=("$(basename "$seeds")"); done
cmake --build "$build" --target "${names[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Inputs as long as the largest line each decoder takes, so that the size
# limits are reached.
# A profile may be far longer; this is room enough to pass the nesting bound.
declare -A max_len=([request]=81920 [traffic]=131072 [profile]=16384 [marker]=8192 [region_map]=65536)

# One target on its own copy of the seeds; its output goes to its log.
fuzz_one() {
  local name=$1
  mkdir -p "$work/$name" "$work/$name.artifacts"
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -print_final_stats=1 \
    -artifact_prefix="$work/$name.artifacts/" "$work/$name" "$root/tests/fuzz/corpus/$name" >"$work/$name.log" 2>&1
}

# As many targets at once as there are cores: each runs on one.
declare -A pid_name=()
failed=()
reap() {
  local pid
  if wait -n -p pid; then :; else failed+=("${pid_name[$pid]}"); fi
  unset "pid_name[$pid]"
}
for name in "${names[@]}"; do
  while (( ${#pid_name[@]} >= $(nproc) )); do reap; done
  echo "== fuzz_$name for ${seconds}s"
  fuzz_one "$name" &
  pid_name[$!]=$name
done
while (( ${#pid_name[@]} > 0 )); do reap; done

for name in "${names[@]}"; do
  echo "-- fuzz_$name"
  grep -E '^(Done|stat::(number_of_executed_units|peak_rss_mb))' "$work/$name.log" || true
done
for name in "${failed[@]}"; do
  tail -n 80 "$work/$name.log"
  for crash in "$work/$name.artifacts"/*; do
    [[ -e "$crash" ]] && { echo "-- input $crash (its first 3000 bytes, base64):"; head -c 3000 "$crash" | base64; echo; }
  done
  echo "fuzz_$name failed" >&2
done
(( ${#failed[@]} == 0 ))
