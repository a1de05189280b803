#!/usr/bin/env bash
# Builds the desktop app's targets and opens its window. Without a display
# (no DISPLAY or WAYLAND_DISPLAY) it runs on a private virtual X display,
# which this script starts in a session of its own: Ctrl-C reaches the app
# alone, which ends through its exit request, and the display goes after it.
# The exit code is the app's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}

"$root/scripts/install-deps.sh" >&2
# Configure once; later builds re-run CMake by themselves when a CMake file changed.
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >&2
fi
# Another program in the app's place (the demo does this): KALO_APP_PROGRAM,
# built with the targets in KALO_APP_TARGETS.
read -r -a targets <<<"${KALO_APP_TARGETS-kalozuna}"
[[ ${#targets[@]} -eq 0 ]] || cmake --build "$build" --target "${targets[@]}" >&2
app=${KALO_APP_PROGRAM:-"$build/kalozuna"}

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$app" "$@"
fi

echo "No display: running on a virtual one (Xvfb); end it with Ctrl-C." >&2
source "$root/scripts/virtual-display.sh"
private=$(mktemp -d)
cleanup() {
  stop_virtual_display
  rm -rf "$private"
}
trap cleanup EXIT
start_virtual_display "$private"

# The app runs in a session of its own too, so that a Ctrl-C reaches it
# once: through this script, which passes each INT or TERM on as an exit
# request (a second one while the first waits ends the app at once).
app_pid=
forward() { [[ -n "$app_pid" ]] && kill "-$1" "$app_pid" 2>/dev/null || true; }
trap 'forward INT' INT
trap 'forward TERM' TERM
setsid "$app" "$@" &
app_pid=$!
status=0
while true; do
  wait "$app_pid" && status=0 || status=$?
  # A wait cut short by a trapped signal returns above 128 while the app runs on.
  kill -0 "$app_pid" 2>/dev/null || break
done
exit "$status"
