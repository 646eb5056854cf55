#!/usr/bin/env bash
# The idle host's memory across headset sessions: `veilcast --console` on a virtual 1920x1080
# display repainted 60 times a second, SESSIONS test-client sessions of FRAMES frames one after
# another; after each, once the host is idle again, its resident size (VmRSS), its heap as glibc
# counts it (the arenas' bytes in use and free, from malloc_info through gdb when gdb is there)
# and its memory mappings of 1 MiB or more.
# Environment: SESSIONS (4), FRAMES (120), VEILCAST_BENCH_PORT (47860), VEILCAST_BENCH_BIN (a
# veilcast binary to use instead of building one); glibc's own variables pass through, e.g.
# MALLOC_ARENA_MAX=2 or MALLOC_MMAP_THRESHOLD_=131072 for the experiments.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
port=${VEILCAST_BENCH_PORT:-47860}
sessions=${SESSIONS:-4}
frames=${FRAMES:-120}

if [ -n "${VEILCAST_BENCH_BIN:-}" ]; then
  bin=$VEILCAST_BENCH_BIN
else
  cmake --preset linux-release >/dev/null
  cmake --build --preset linux-release -j 6 --target veilcast >/dev/null
  bin="$root/build/linux-release/src/veilcast"
fi

source scripts/lib/display.sh
work=$(mktemp -d)
host_pid=""
painter_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$painter_pid" ] && kill "$painter_pid" 2>/dev/null || true
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++20 bench/root_painter.cpp $(pkg-config --cflags --libs xcb) -o "$work/root_painter"
start_xvfb 1920x1080
"$work/root_painter" &
painter_pid=$!

(while sleep 0.5; do echo y; done) | VEILCAST_DATA_DIR="$work/host" "$bin" --console --pair --port "$port" \
  > "$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on UDP" "$work/host.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening on UDP" "$work/host.log" || { echo "the host did not start:"; cat "$work/host.log"; exit 1; }
"$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --pair --frames 0 > "$work/pair.log"
# The process that streams: the pipe's first command is the shell loop.
host=$(pgrep -f -n -- "--console --pair --port $port")

rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$host/status"; }
# glibc's malloc_info of the host, written by the host itself into a file through gdb.
malloc_info_xml() {
  command -v gdb >/dev/null || return 0
  rm -f "$work/malloc.xml"
  gdb -p "$host" -batch -ex "call (void*)fopen(\"$work/malloc.xml\", \"w\")" \
    -ex 'call (int)malloc_info(0, $1)' -ex 'call (int)fclose($1)' >/dev/null 2>&1 || true
  cat "$work/malloc.xml" 2>/dev/null || true
}
heap() {
  command -v gdb >/dev/null || { echo "(no gdb)"; return; }
  malloc_info_xml | awk -F'"' '
    /<heap nr=/ {inheap = 1} /<\/heap>/ {inheap = 0}
    !inheap && /<total type="fast"|<total type="rest"/ {free += $6}
    !inheap && /<system type="current"/ {sys = $4}
    !inheap && /<total type="mmap"/ {mm = $6}
    /<heap nr=/ {heaps++}
    END {printf "arenas %.1f MB of which free %.1f MB, %d arenas, mmapped %.1f MB", sys / 1048576, free / 1048576, heaps, mm / 1048576}'
}
big_maps() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6}
       /^Rss:/ {if ($2 >= 1024) printf "%s%.1f(%s)", (n++ ? " " : ""), $2 / 1024, (name == "" ? "anon" : name)}' \
    "/proc/$host/smaps"
  echo
}

sleep 2
echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); MALLOC_ARENA_MAX=${MALLOC_ARENA_MAX:-} MALLOC_MMAP_THRESHOLD_=${MALLOC_MMAP_THRESHOLD_:-}"
echo "before   : RSS $(rss_mb) MB; $(heap)"
for s in $(seq 1 "$sessions"); do
  "$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --frames "$frames" > "$work/client.log"
  sleep 3
  echo "session $s: RSS $(rss_mb) MB; $(heap); client: $(grep -Eo '^[0-9]+ frames' "$work/client.log" || echo none)"
  echo "           MB resident per mapping of 1 MB or more: $(big_maps)"
done
if [ -n "${TRIM:-}" ] && command -v gdb >/dev/null; then
  gdb -p "$host" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
  echo "trimmed  : RSS $(rss_mb) MB; $(heap)"
fi
