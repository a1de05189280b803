#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [build-dir] [extra cmake arguments...]
# KALO_SANITIZE=address,undefined builds every target with those sanitizers
# (CI's build; empty or unset: a plain build). Warnings stop this build; a
# packager's own cmake run keeps them warnings.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build"}
shift || true
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DKALO_BUILD_BENCHMARKS=ON -DKALO_WARNINGS_AS_ERRORS=ON \
  -DKALO_SANITIZE="${KALO_SANITIZE:-}" "$@"
cmake --build "$build"
