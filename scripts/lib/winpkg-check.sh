# Sourced by scripts/test, with the Wine environment started: the Windows installer run silently
# as a user would, the installed program run, then the silent uninstaller, which must leave no
# file, shortcut, start-with-Windows value or uninstall entry; and the zip's contents.
winpkg_check() {
  local build=$1 version=$2 status=0
  local installer="$build/veilcast-$version-setup.exe" zip="$build/veilcast-$version-windows-x64.zip"
  local uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\veilcast'
  local run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  check() { echo "windows packages: FAILED: $*"; status=1; }

  [ "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" = "LICENSE.txt README.txt veilcast.com veilcast.exe " ] ||
    check "the zip holds $(unzip -Z1 "$zip" | tr '\n' ' ')"

  wine "$installer" /S < /dev/null > /dev/null 2>&1 || check "the silent installer failed"
  local programs start_menu
  programs=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")/Programs/veilcast
  start_menu=$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")"/Microsoft/Windows/Start Menu/Programs"
  local file
  for file in veilcast.exe veilcast.com README.txt LICENSE.txt uninstall.exe; do
    [ -f "$programs/$file" ] || check "not installed: $file"
  done
  [ -f "$start_menu/veilcast.lnk" ] || check "no Start menu shortcut"
  wine reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep -q "$version" ||
    check "no uninstall entry with version $version"
  local data
  data=$(mktemp -d)
  VEILCAST_DATA_DIR="Z:$data" wine "$programs/veilcast.exe" --list > "$data/list.out" 2>&1 < /dev/null ||
    check "--list from the installed folder: $(cat "$data/list.out")"
  grep -q 'DISPLAY' "$data/list.out" || check "--list named no monitor: $(cat "$data/list.out")"
  rm -rf "$data"

  # The uninstaller must take the start-with-Windows value too, and with /ERASE the data, as the
  # tray's erase does (a file of the user's own stays).
  wine reg add "$run_key" /v veilcast /t REG_SZ /d "\"C:\\veilcast.exe\"" /f > /dev/null 2>&1
  local appdata
  appdata=$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")/veilcast
  mkdir -p "$appdata"
  echo paired > "$appdata/devices.dat"
  echo mine > "$appdata/notes.txt"
  wine "$programs/uninstall.exe" /S /ERASE < /dev/null > /dev/null 2>&1 || check "the silent uninstaller failed"
  # It runs from a copy of itself in the temporary folder: wait until that copy has finished.
  for _ in $(seq 1 100); do
    [ -e "$programs" ] || break
    sleep 0.2
  done
  [ -e "$programs" ] && check "left behind: $(ls -A "$programs" | tr '\n' ' ')"
  [ -e "$appdata/devices.dat" ] && check "/ERASE left the paired headsets"
  [ -f "$appdata/notes.txt" ] || check "/ERASE removed a file that is not the program's"
  rm -rf "$appdata"
  [ -e "$start_menu/veilcast.lnk" ] && check "the Start menu shortcut is left"
  wine reg query "$uninstall_key" > /dev/null 2>&1 && check "the uninstall entry is left"
  wine reg query "$run_key" /v veilcast > /dev/null 2>&1 && check "the start-with-Windows value is left"
  [ $status -eq 0 ] && echo "windows packages: $(basename "$installer") ($(du -k "$installer" | cut -f1) KiB) and" \
    "$(basename "$zip") ($(du -k "$zip" | cut -f1) KiB): installed silently, run, uninstalled leaving nothing"
  return $status
}
