# Sourced by scripts/test: Wine 10 beside Debian 12's Wine 8, from Debian 13's own packages in a
# chroot made with debootstrap. Wine 8 derives no ECDH secret; Wine 10 does, so the Windows
# build's key agreement and pairing run there for real.
#
# wine10_start ROOT: makes the chroot once (a marker file says it is complete), mounts proc, the
# source tree at its own path (compiled-in test data paths keep working), /tmp (free display
# numbers and the X sockets are then seen from both sides) and this machine's CMake modules (the
# build's test lists include them by their path). wine10_run CMD...: runs a command
# inside it from the source tree. wine10_stop: unmounts what wine10_start mounted, in reverse.

# What the Windows tests need inside: Wine, a virtual display, ctest, and openssl (the HTTPS
# server of the installer's download test).
WINE10_PACKAGES="wine wine64 xvfb xauth x11-xserver-utils cmake openssl"
WINE10_MOUNTS=()

wine10_start() {
  WINE10_ROOT=$1
  local source_dir
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  WINE10_SOURCE=$source_dir
  if [ ! -e "$WINE10_ROOT/.veilcast-wine10-ready" ]; then
    command -v debootstrap >/dev/null || { echo "debootstrap is missing (scripts/setup-deps)" >&2; return 1; }
    # A chroot left incomplete is made again, but never while anything is mounted inside it.
    if [ -e "$WINE10_ROOT" ]; then
      if grep -q " $WINE10_ROOT/" /proc/mounts; then
        echo "$WINE10_ROOT is incomplete and has mounts inside: unmount them first" >&2; return 1
      fi
      rm -rf "$WINE10_ROOT"
    fi
    mkdir -p "$WINE10_ROOT"
    debootstrap --variant=minbase trixie "$WINE10_ROOT" http://deb.debian.org/debian >"$WINE10_ROOT.debootstrap.log" 2>&1 ||
      { tail -n 20 "$WINE10_ROOT.debootstrap.log" >&2; return 1; }
  fi
  cp /etc/resolv.conf "$WINE10_ROOT/etc/resolv.conf"
  wine10_mount -t proc proc "$WINE10_ROOT/proc"
  mkdir -p "$WINE10_ROOT$source_dir"
  wine10_mount --bind "$source_dir" "$WINE10_ROOT$source_dir"
  wine10_mount --bind /tmp "$WINE10_ROOT/tmp"
  local cmake_root
  cmake_root=$(cmake --system-information 2>/dev/null | sed -n 's/^CMAKE_ROOT "\(.*\)"$/\1/p')
  if [ -n "$cmake_root" ]; then
    mkdir -p "$WINE10_ROOT$cmake_root"
    wine10_mount --bind "$cmake_root" "$WINE10_ROOT$cmake_root"
  fi
  # The marker holds the package list it was made with: a changed list installs again.
  if [ "$(cat "$WINE10_ROOT/.veilcast-wine10-packages" 2>/dev/null)" != "$WINE10_PACKAGES" ]; then
    chroot "$WINE10_ROOT" env DEBIAN_FRONTEND=noninteractive bash -c \
      "apt-get update -q && apt-get install -y -q --no-install-recommends $WINE10_PACKAGES" \
      >"$WINE10_ROOT.apt.log" 2>&1 || { tail -n 20 "$WINE10_ROOT.apt.log" >&2; return 1; }
    touch "$WINE10_ROOT/.veilcast-wine10-ready"
    echo "$WINE10_PACKAGES" > "$WINE10_ROOT/.veilcast-wine10-packages"
  fi
}

wine10_mount() {
  mount "$@" || return 1
  WINE10_MOUNTS=("${@: -1}" "${WINE10_MOUNTS[@]}")
}

wine10_run() {
  chroot "$WINE10_ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    bash -c 'cd "$0" && exec "$@"' "$WINE10_SOURCE" "$@"
}

wine10_stop() {
  local target
  for target in "${WINE10_MOUNTS[@]}"; do
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
  done
  WINE10_MOUNTS=()
}
