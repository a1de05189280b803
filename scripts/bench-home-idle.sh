#!/usr/bin/env bash
# The app's CPU share on the home screen at rest, with the VPN off and on.
#   bench-home-idle.sh [seconds]
#     over N seconds of each (default 60): the running app offscreen against
#     the stand-in service and the fake broker, beside a floor window.
#   bench-home-idle.sh --demo [seconds]
#     the real app as scripts/demo.sh runs it (root: the stand-in service,
#     the real broker and engine in private namespaces) on a private X
#     display with the default renderer, driven as a new user would: the
#     sign-in screen, then the signed-in home at rest with the VPN off and
#     on, N seconds each (default 20), all threads summed, frames counted
#     from the render loop's log; then the floor window (a bare window of
#     the app's size whose ring turns and breathes by transform at the
#     app's pace) on the same display. Pictures of each step are left in
#     the build folder's bench-demo/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"

if [[ "${1:-}" != --demo ]]; then
  build_target bench_home_idle
  exec "$build/tests/bench/bench_home_idle" "${1:-60}" --gtest_brief=1
fi

seconds=${2:-20}
if [[ $(id -u) -ne 0 ]]; then
  echo "The demo mode runs scripts/demo.sh, which needs root: run it with sudo, or from a root shell." >&2
  exit 1
fi
build_target bench_floor_window
build_target kalo-demo
pictures="$build/bench-demo"
mkdir -p "$pictures"
source "$root/scripts/virtual-display.sh"
private=$(mktemp -d)
demo_pid=
floor_pid=
cleanup() {
  for pid in "$floor_pid" "$demo_pid"; do
    [[ -n "$pid" ]] || continue
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_virtual_display
  rm -rf "$private"
}
trap cleanup EXIT
start_virtual_display "$private"

# The CPU seconds of a process, all its threads summed.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# Frames the render loop has logged to FILE so far.
frames() { grep -c "frame rendered" "$1" || true; }
# Measures PID over the run's seconds; frames from its log LOG. Prints
# "share fps".
measure() {
  local pid=$1 log=$2 cpu0 frames0 t0 cpu1 frames1 t1
  cpu0=$(cpu_seconds "$pid") frames0=$(frames "$log") t0=$(date +%s.%N)
  sleep "$seconds"
  cpu1=$(cpu_seconds "$pid") frames1=$(frames "$log") t1=$(date +%s.%N)
  awk -v c="$cpu1" -v c0="$cpu0" -v f="$frames1" -v f0="$frames0" -v t="$t1" -v t0="$t0" \
    'BEGIN { printf "%.1f %.1f\n", 100 * (c - c0) / (t - t0), (f - f0) / (t - t0) }'
}
grab() { "$build/tests/bench/bench_floor_window" --grab "$pictures/$1.png"; }
fail() {
  echo "$1; the app's log is in $pictures/demo.log, the last picture in $pictures/" >&2
  cp "$private/demo.log" "$pictures/demo.log" 2>/dev/null || true
  grab failed || true
  exit 1
}

echo "Starting the demo on $DISPLAY ..." >&2
QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true" KALO_BUILD_DIR="$build" \
  setsid bash "$root/scripts/demo.sh" >"$private/demo.log" 2>&1 &
demo_pid=$!
app_pid=
for _ in $(seq 600); do
  app_pid=$(pgrep -f '^/opt/KaloZuna/kalozuna' | head -n1 || true)
  window=$(xdotool search --onlyvisible --classname kalozuna 2>/dev/null | head -n1 || true)
  [[ -n "$app_pid" && -n "$window" ]] && break
  kill -0 "$demo_pid" 2>/dev/null || fail "The demo ended before its window came"
  sleep 0.1
done
[[ -n "$app_pid" && -n "$window" ]] || fail "The app's window did not come"
# Clicks and keys at points of the app's 460 × 720 window.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
keys() { xdotool type --delay 40 "$1"; }
# Keeps a picture of the screen as NAME, then measures the app on it.
shown() {
  grab "$1"
  measure "$app_pid" "$private/demo.log"
}

sleep 6
click 230 656 # the privacy notice's "Continue"
sleep 4
read -r signin_cpu signin_fps < <(shown sign-in)
click 230 420 # the login field
keys demo@kalo.test
click 230 484 # "Sign in"
sleep 5
keys 424242
xdotool key Return
sleep 8
click 282 466 # the location consent's "Not now"
sleep 6
read -r off_cpu off_fps < <(shown home-off)
click 230 255 # the connect button
sleep 25
read -r on_cpu on_fps < <(shown home-on)
cp "$private/demo.log" "$pictures/demo.log"
kill -TERM "$demo_pid" 2>/dev/null || true  # the demo's own end: the app, broker and engine go
wait "$demo_pid" 2>/dev/null || true
demo_pid=

QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true" setsid "$build/tests/bench/bench_floor_window" \
  >"$private/floor.log" 2>&1 &
floor_pid=$!
sleep 3
grab floor
read -r floor_cpu floor_fps < <(measure "$floor_pid" "$private/floor.log")

report() {
  awk -v what="$1" -v c="$2" -v f="$3" -v floor="$floor_cpu" \
    'BEGIN { printf "%-22s %6.1f %% of a core  %5.1f frames/s  %4.1f x the floor\n", what, c, f, c / floor }'
}
echo "Over ${seconds} s each, on $DISPLAY with the default renderer (pictures in $pictures/):"
report "sign-in screen" "$signin_cpu" "$signin_fps"
report "home, VPN off" "$off_cpu" "$off_fps"
report "home, VPN on" "$on_cpu" "$on_fps"
report "floor window" "$floor_cpu" "$floor_fps"
