#!/usr/bin/env bash
# Cross-builds the privileged chain for Windows x64 (kalo-tunnel.exe,
# kalo-engine.exe) and its tests with mingw-w64, into build-windows/ (or
# the folder given as the first argument). Installs the Debian packages it
# needs when one is missing; GoogleTest is built from the sources Debian's
# googletest package ships, nlohmann-json is used from its Debian headers.
# Nothing else is downloaded. Run the tests with scripts/test-windows.sh.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-windows}"
deps="$build/deps"

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix nlohmann-json3-dev googletest wine64)
"$root/scripts/apt-install.sh" "${packages[@]}"

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$deps"

# GoogleTest for mingw, once per build folder.
if [[ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]]; then
  cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -Dgtest_disable_pthreads=OFF
  cmake --build "$build/googletest"
  cmake --install "$build/googletest" >/dev/null
fi

# nlohmann-json is header-only: its headers and package files, placed in a
# prefix of their own, so that the cross-build sees no other header of the
# build machine.
if [[ ! -f "$deps/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" ]]; then
  mkdir -p "$deps/include" "$deps/share/cmake"
  ln -sfn /usr/include/nlohmann "$deps/include/nlohmann"
  cp -r /usr/share/cmake/nlohmann_json "$deps/share/cmake/"
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_FIND_ROOT_PATH="$deps" -DCMAKE_PREFIX_PATH=/ \
  -DKALO_BUILD_APP=OFF -DKALO_WARNINGS_AS_ERRORS=ON
cmake --build "$build"
