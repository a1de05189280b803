#!/usr/bin/env bash
# The chat photo's preparation of a 12-megapixel JPEG and PNG: time, the
# JPEG sent, and peak memory, each in a process of its own (the main build,
# at -O2). Usage: scripts/bench-chat-photo.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
build_target chat_photo_bench
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
export QT_QPA_PLATFORM=offscreen
"$build/tests/bench/chat_photo_bench" make "$folder"
for photo in "$folder/photo.jpg" "$folder/photo.png"; do
  "$build/tests/bench/chat_photo_bench" "$photo"
done
