#!/usr/bin/env bash
# The desktop app against the stand-in service with a demo account, through
# the real broker, engine and stand-in core, inside a private network and
# mount namespace (root). Sign in with demo@kalo.test and the code 424242.
# On the caller's display, or on a virtual one as scripts/run-app.sh does.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
if [[ $(id -u) -ne 0 ]]; then
  echo "The demo needs root (a private network and mount namespace): run it with sudo." >&2
  exit 1
fi
export KALO_APP_TARGETS="kalo-demo"
export KALO_APP_PROGRAM="$build/testing/demo/kalo-demo"
exec "$root/scripts/run-app.sh" "$@"
