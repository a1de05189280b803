#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in a build folder of their own and
# runs them: the engine's threads share queues and contexts, and a data race
# there would not show in an ordinary run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_TSAN_BUILD_DIR:-"$root/build-tsan"}
"$root/scripts/install-deps.sh"
# The desktop app runs on one event loop, and Debian's Qt is not built for
# the sanitizer, so the threaded code checked here is the privileged chain.
# Line tables are all a report needs (see the top CMakeLists.txt).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKALO_BUILD_APP=OFF -DKALO_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build "$build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
