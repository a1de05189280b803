#!/usr/bin/env bash
# Paints the app's artwork (emblem, sign-in scene and mark, tray icon) into
# app/assets/images/ with the program in scripts/artwork/, and a preview
# sheet of them as the app shows them into build/screenshots/. Not part of
# the build: run it after changing the program and commit the pictures.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
mkdir -p "$build/artwork" "$build/screenshots"
# shellcheck disable=SC2046 # pkg-config's flags are separate words
g++ -std=c++20 -O2 -fPIC -Wall -Wextra -o "$build/artwork/paint_artwork" \
  "$root/scripts/artwork/paint_artwork.cpp" $(pkg-config --cflags --libs Qt6Gui)
"$build/artwork/paint_artwork" "$root/app/assets/images" "$build/screenshots/artwork-preview.png"
ls -l "$root/app/assets/images"
