# Sourced by scripts/test: a fresh Wine prefix inside a build tree and a virtual X display,
# both started outside ctest (a wineserver started inside ctest's pipes can hang it, and each
# test would pay its start-up). wine_env_stop ends both by their process ids.

source "$(dirname "${BASH_SOURCE[0]}")/display.sh"

# wine_env_start BUILD_DIR [PREFIX_NAME]: the prefix is BUILD_DIR/PREFIX_NAME (default wineprefix;
# each Wine version gets its own, as a newer Wine upgrades a prefix it opens).
wine_env_start() {
  local build_dir=$1 prefix_name=${2:-wineprefix}
  export WINEPREFIX="$build_dir/$prefix_name"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
  export WINEARCH=win64

  start_xvfb 1920x1080

  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
  wineserver -w
  # A persistent server, warmed by one trivial process, serves every test.
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 || true
}

wine_env_stop() {
  wineserver -k >/dev/null 2>&1 || true
  stop_xvfb
}
