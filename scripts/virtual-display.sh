# Sourced by the scripts that open a window without a display of the
# caller's. start_virtual_display DIR starts Xvfb in a session of its own on
# the first free display number, with an access cookie in DIR that only this
# run knows; it exports DISPLAY and XAUTHORITY and sets xvfb_pid.
# stop_virtual_display ends it.
xvfb_pid=
start_virtual_display() {
  local private=$1 n
  export XAUTHORITY="$private/Xauthority"
  : >"$XAUTHORITY"
  unset WAYLAND_DISPLAY
  DISPLAY=
  for n in $(seq 99 199); do
    [[ -e "/tmp/.X$n-lock" || -e "/tmp/.X11-unix/X$n" ]] && continue
    xauth -q -f "$XAUTHORITY" add ":$n" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    setsid Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" >"$private/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [[ -e "/tmp/.X11-unix/X$n" ]] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [[ -e "/tmp/.X11-unix/X$n" ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$n"
      return 0
    fi
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  echo "Could not start a virtual display:" >&2
  cat "$private/xvfb.log" >&2
  return 1
}
stop_virtual_display() {
  [[ -n "$xvfb_pid" ]] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
}
