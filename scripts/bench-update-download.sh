#!/usr/bin/env bash
# The release file's download by the app's downloader against curl followed
# by sha256sum, one loopback stand-in host over TLS: wall time and peak
# memory of each (the main build, at -O2). Usage:
# scripts/bench-update-download.sh [MiB] (256 by default)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
build_target update_download_bench
"$build/tests/bench/update_download_bench" "$@"
