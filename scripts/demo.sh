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
  echo "The demo needs root (a private network and mount namespace): run it with sudo, or from a root shell." >&2
  exit 1
fi
# sudo's env_reset keeps DISPLAY but drops WAYLAND_DISPLAY and
# XDG_RUNTIME_DIR, and leaves HOME at root's, so that the display's access
# cookie in the caller's ~/.Xauthority is not found: the caller's are taken
# back here. A root shell passes its own on unchanged.
if [[ -n "${SUDO_USER:-}" && "${SUDO_USER}" != root ]]; then
  caller_uid=${SUDO_UID:-$(id -u "$SUDO_USER")}
  caller_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  if [[ -n "${DISPLAY:-}" && -z "${XAUTHORITY:-}" && -n "$caller_home" && -f "$caller_home/.Xauthority" ]]; then
    export XAUTHORITY="$caller_home/.Xauthority"
  fi
  if [[ -z "${XDG_RUNTIME_DIR:-}" && -d "/run/user/$caller_uid" ]]; then
    export XDG_RUNTIME_DIR="/run/user/$caller_uid"
  fi
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]] &&
    compgen -G "${XDG_RUNTIME_DIR:-/run/user/$caller_uid}/wayland-*" >/dev/null; then
    echo "sudo dropped WAYLAND_DISPLAY, and there is no DISPLAY: pass your display through with" >&2
    echo "  sudo --preserve-env=WAYLAND_DISPLAY,XDG_RUNTIME_DIR bash scripts/demo.sh" >&2
    echo "or run the demo from a root shell (without a display it runs on a virtual one)." >&2
    exit 1
  fi
fi
# A Wayland display named relative to the runtime folder needs that folder.
if [[ -n "${WAYLAND_DISPLAY:-}" && "$WAYLAND_DISPLAY" != /* && -z "${XDG_RUNTIME_DIR:-}" ]]; then
  echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY names a socket in XDG_RUNTIME_DIR, which is not set: pass it through," >&2
  echo "  sudo --preserve-env=WAYLAND_DISPLAY,XDG_RUNTIME_DIR bash scripts/demo.sh" >&2
  echo "or set WAYLAND_DISPLAY to the socket's full path." >&2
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
