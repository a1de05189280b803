#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. With KALO_SANITIZE
# (see scripts/build.sh) the sanitizers halt a test program at its first
# report.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/build.sh" "$build"
if [[ -n "${KALO_SANITIZE:-}" ]]; then
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
