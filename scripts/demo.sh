#!/usr/bin/env bash
# The desktop app against the stand-in service with a demo account, with the
# real broker, engine and stand-in core installed beside it, inside a private
# network and mount namespace (root). Sign in with demo@kalo.test and the
# code 424242. On the caller's display, or on a virtual one as
# scripts/run-app.sh does.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
if [[ $(id -u) -ne 0 ]]; then
  echo "The demo needs root (a private network and mount namespace): run it with sudo." >&2
  exit 1
fi
"$root/scripts/install-deps.sh" >&2
# The build belongs to whoever called sudo, not to root.
as_caller=()
[[ -n "${SUDO_USER:-}" && "${SUDO_USER}" != root ]] && as_caller=(sudo -u "$SUDO_USER" --)
[[ -f "$build/build.ninja" ]] || "${as_caller[@]}" cmake -S "$root" -B "$build" -G Ninja >&2
"${as_caller[@]}" cmake --build "$build" --target kalo-demo >&2
export KALO_APP_TARGETS=""
export KALO_APP_PROGRAM="$build/testing/demo/kalo-demo"
exec "$root/scripts/run-app.sh" "$@"
