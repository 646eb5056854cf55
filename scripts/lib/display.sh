# Sourced by the scripts: a virtual X display on a free number, stopped by its pid.

free_display() {
  local n
  for n in $(seq 90 250); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

# start_xvfb WIDTHxHEIGHT: sets DISPLAY and XVFB_PID.
start_xvfb() {
  local size=$1 display
  display=$(free_display)
  Xvfb ":$display" -noreset -nolisten tcp -screen 0 "${size}x24" >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$display"
  for _ in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X$display" ] && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on $DISPLAY" >&2
  return 1
}

stop_xvfb() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
}
