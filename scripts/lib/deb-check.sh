# Sourced by scripts/test: the Debian package installed on this machine as a user would, its
# program run from /usr/bin, its files checked, then removed leaving nothing behind.
source "$(dirname "${BASH_SOURCE[0]}")/display.sh"

deb_check() {
  local deb=$1 dir status=0
  dir=$(mktemp -d)
  check() { echo "package: FAILED: $*"; status=1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "$deb" > "$dir/install.log" 2>&1 || { cat "$dir/install.log"; rm -rf "$dir"; return 1; }
  dpkg -L veilcast > "$dir/files"

  /usr/bin/veilcast --help > /dev/null 2> "$dir/help" && check "--help should exit with code 2"
  grep -q -- "--console" "$dir/help" || check "--help printed no usage"
  start_xvfb 1280x720
  VEILCAST_DATA_DIR="$dir/data" /usr/bin/veilcast --list > "$dir/list" 2>&1 || check "--list: $(cat "$dir/list")"
  stop_xvfb
  grep -q "1280" "$dir/list" || check "--list names no monitor of the display: $(cat "$dir/list")"

  desktop-file-validate /usr/share/applications/veilcast.desktop || check "the desktop entry is not valid"
  if command -v systemd-analyze > /dev/null; then
    mkdir -m 0700 "$dir/runtime"
    XDG_RUNTIME_DIR="$dir/runtime" systemd-analyze verify --user /usr/lib/systemd/user/veilcast.service ||
      check "the user unit does not verify"
  fi
  grep -q '^KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess"' /usr/lib/udev/rules.d/70-veilcast-uinput.rules ||
    check "the uinput rule gives no seat access"
  grep -qx uinput /usr/lib/modules-load.d/veilcast.conf || check "uinput is not loaded at boot"
  for size in 16 32 48 256; do
    [ "$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 \
         "/usr/share/icons/hicolor/${size}x${size}/apps/veilcast.png")" = "$size,$size" ] || check "icon $size"
  done
  man -l /usr/share/man/man1/veilcast.1.gz 2>/dev/null | grep -q -- "--test-client" || check "the manual page lacks the usage"
  lintian --tag-display-limit 0 "$deb" > "$dir/lintian" 2>&1 || true
  grep -q '^E:' "$dir/lintian" && check "lintian: $(grep '^E:' "$dir/lintian")"

  apt-get purge -y -q veilcast > "$dir/remove.log" 2>&1 || check "the package did not remove: $(cat "$dir/remove.log")"
  local left=0 file
  while read -r file; do
    [ -d "$file" ] && continue
    [ -e "$file" ] && { echo "left behind: $file"; left=1; }
  done < "$dir/files"
  [ $left -eq 0 ] || check "files left after removal"
  [ $status -eq 0 ] && echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB, $(dpkg-deb -c "$deb" | grep -c '^-') files) installed, run, checked and removed"
  rm -rf "$dir"
  return $status
}
