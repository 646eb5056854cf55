# Sourced by scripts/test, with the Wine environment started: the Windows build's test client
# (CNG) streams from the Linux build's host (OpenSSL) over loopback, with a pairing file made by
# the Linux test client. This proves the two crypto backends speak the same protocol.

# interop_host_port FILE: the port a starting synthetic host prints in FILE ("port N"), waited for
# up to 10 s; empty when it never came.
interop_host_port() {
  local port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$1")
    [ -n "$port" ] && break
    sleep 0.05
  done
  echo "$port"
}

interop_check() {
  local linux_build=$1 windows_build=$2
  local dir
  dir=$(mktemp -d)
  VEILCAST_DATA_DIR="$dir/host" "$linux_build/tests/veilcast_synthetic_host" --seconds 120 > "$dir/host.out" 2>&1 &
  local host_pid=$!
  local port
  port=$(interop_host_port "$dir/host.out")
  local status=0
  if [ -z "$port" ]; then
    echo "interop: the synthetic host did not start"; cat "$dir/host.out"; status=1
  else
    VEILCAST_DATA_DIR="$dir/linux-client" "$linux_build/src/veilcast" --test-client "127.0.0.1:$port" \
      --store "$dir/client.bin" --pair --frames 10 > "$dir/linux.out" 2>&1 || status=1
    VEILCAST_DATA_DIR="Z:$dir/wine-client" wine "$windows_build/src/veilcast.exe" --test-client "127.0.0.1:$port" \
      --store "Z:$dir/client.bin" --frames 60 > "$dir/wine.out" 2>&1 || status=1
    if [ $status -ne 0 ] || ! grep -q '^60 frames (.*, 0 rejected packets' "$dir/wine.out"; then
      echo "interop: FAILED"; cat "$dir/linux.out" "$dir/wine.out"; status=1
    else
      echo "interop: Linux client paired; Windows client under Wine: $(grep '^60 frames' "$dir/wine.out" | tr -d '\r')"
    fi
  fi
  # The host may already have ended (wineserver -k ends a Wine one): neither step may fail the run.
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  rm -rf "$dir"
  return $status
}

# interop_check_windows_host LINUX_BUILD WINDOWS_BUILD WINE...: the Windows build's synthetic host
# (CNG on the host side of pairing) run by the given Wine command, paired by the Linux test client
# (OpenSSL) and by the Windows test client under the same Wine, each then receiving frames. Needs
# a Wine that derives ECDH secrets (Wine 10); the folder is under /tmp, which that Wine sees too.
interop_check_windows_host() {
  local linux_build=$1 windows_build=$2
  shift 2
  local dir
  dir=$(mktemp -d)
  "$@" env VEILCAST_DATA_DIR="Z:$dir/host" wine "$windows_build/tests/veilcast_synthetic_host.exe" --seconds 120 --keep-pairing-open \
    > "$dir/host.out" 2>&1 < /dev/null &
  local host_pid=$!
  local port
  port=$(interop_host_port "$dir/host.out")
  local status=0
  if [ -z "$port" ]; then
    echo "interop: the Windows synthetic host did not start"; cat "$dir/host.out"; status=1
  else
    VEILCAST_DATA_DIR="$dir/linux-client" "$linux_build/src/veilcast" --test-client "127.0.0.1:$port" \
      --store "$dir/linux-client.bin" --pair --frames 30 > "$dir/linux.out" 2>&1 < /dev/null || status=1
    "$@" env VEILCAST_DATA_DIR="Z:$dir/wine-client" wine "$windows_build/src/veilcast.exe" --test-client "127.0.0.1:$port" \
      --store "Z:$dir/wine-client.bin" --pair --frames 30 > "$dir/wine.out" 2>&1 < /dev/null || status=1
    if [ $status -ne 0 ] || ! grep -q '^30 frames (.*, 0 rejected packets' "$dir/linux.out" ||
       ! grep -q '^30 frames (.*, 0 rejected packets' "$dir/wine.out"; then
      echo "interop (Windows host): FAILED"; cat "$dir/host.out" "$dir/linux.out" "$dir/wine.out"; status=1
    else
      echo "interop: Windows host under $("$@" wine --version | tr -d '\r') paired the Linux client" \
        "($(grep '^30 frames' "$dir/linux.out")) and the Windows client ($(grep '^30 frames' "$dir/wine.out" | tr -d '\r'))"
    fi
  fi
  "$@" wineserver -k >/dev/null 2>&1 || true
  # The host may already have ended (wineserver -k ends a Wine one): neither step may fail the run.
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  rm -rf "$dir"
  return $status
}
