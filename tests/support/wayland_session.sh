# The Wayland test session for scripts and benches (source this file): headless sway on the
# pixman renderer with one output, HEADLESS-1, run as an unprivileged user (sway refuses root)
# in a fresh 0700 runtime folder it owns. The caller (root) reaches it by the socket's absolute
# path. The C++ form, with the desktop's services, is tests/support/wayland_session.cpp.
#
#   wayland_session_start [MODE]   MODE as sway takes it (1920x1080@60Hz); sets WAYLAND_RUNTIME,
#                                  exports WAYLAND_DISPLAY (absolute) and unsets DISPLAY
#   wayland_as_user CMD...         runs CMD as that user in the session's environment
#   wayland_session_stop           ends sway by its id and removes the runtime folder
WAYLAND_USER_ID=${WAYLAND_USER_ID:-65534}
WAYLAND_RUNTIME=""
wayland_sway_pid=""

wayland_as_user() {
  setpriv --reuid="$WAYLAND_USER_ID" --regid="$WAYLAND_USER_ID" --clear-groups \
    env -i -C "$WAYLAND_RUNTIME" HOME="$WAYLAND_RUNTIME/home" XDG_RUNTIME_DIR="$WAYLAND_RUNTIME" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland \
    ${WAYLAND_SOCKET_NAME:+WAYLAND_DISPLAY=$WAYLAND_SOCKET_NAME} ${SWAYSOCK:+SWAYSOCK=$SWAYSOCK} "$@"
}

wayland_session_start() {
  local mode=${1:-1920x1080@60Hz}
  WAYLAND_RUNTIME=$(mktemp -d /tmp/veilcast-wayland.XXXXXX)
  mkdir "$WAYLAND_RUNTIME/home"
  chown -R "$WAYLAND_USER_ID:$WAYLAND_USER_ID" "$WAYLAND_RUNTIME"
  chmod 700 "$WAYLAND_RUNTIME"
  printf 'swaybg_command -\nxwayland disable\ndefault_border none\noutput HEADLESS-1 mode %s position 0 0\n' \
    "$mode" > "$WAYLAND_RUNTIME/sway.conf"
  # Started directly (not through a function, which would run in a subshell of its own), so
  # that $! is sway itself: setpriv and env replace themselves with it.
  setpriv --reuid="$WAYLAND_USER_ID" --regid="$WAYLAND_USER_ID" --clear-groups \
    env -i -C "$WAYLAND_RUNTIME" HOME="$WAYLAND_RUNTIME/home" XDG_RUNTIME_DIR="$WAYLAND_RUNTIME" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 WLR_BACKENDS=headless WLR_RENDERER=pixman \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 sway -c "$WAYLAND_RUNTIME/sway.conf" \
    > "$WAYLAND_RUNTIME/sway.log" 2>&1 &
  wayland_sway_pid=$!
  local socket=""
  for _ in $(seq 1 500); do
    socket=$(cd "$WAYLAND_RUNTIME" && ls -1 wayland-* 2>/dev/null | grep -v '\.lock$' | head -1 || true)
    SWAYSOCK=$(ls -1 "$WAYLAND_RUNTIME"/sway-ipc.* 2>/dev/null | head -1 || true)
    [ -n "$socket" ] && [ -n "$SWAYSOCK" ] && break
    sleep 0.01
  done
  if [ -z "$socket" ]; then
    echo "wayland session: sway did not start:" >&2; cat "$WAYLAND_RUNTIME/sway.log" >&2; return 1
  fi
  WAYLAND_SOCKET_NAME=$socket
  export SWAYSOCK
  export WAYLAND_DISPLAY="$WAYLAND_RUNTIME/$socket"
  unset DISPLAY
}

wayland_session_stop() {
  if [ -n "$wayland_sway_pid" ]; then
    kill "$wayland_sway_pid" 2>/dev/null || true
    for _ in $(seq 1 500); do kill -0 "$wayland_sway_pid" 2>/dev/null || break; sleep 0.01; done
    kill -KILL "$wayland_sway_pid" 2>/dev/null || true
    wait "$wayland_sway_pid" 2>/dev/null || true
    wayland_sway_pid=""
  fi
  [ -n "$WAYLAND_RUNTIME" ] && rm -rf "$WAYLAND_RUNTIME"
  WAYLAND_RUNTIME=""
}
