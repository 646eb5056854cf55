#!/usr/bin/env bash
# The video pipeline's cost on this machine, in one run on one virtual display of 1920x1080
# whose root window is repainted 60 times a second by bench/root_painter.cpp:
#   1. CPU seconds per frame of `veilcast --console` streaming FRAMES frames to the test client,
#      against FFmpeg's own x11grab + libx264 ultrafast/zerolatency for as many frames on the
#      same display (goal: ratio <= 0.8);
#   2. the host's CPU with no headset connected over IDLE_SECONDS, in % of one core (goal <= 0.5);
#   3. the encode and send averages of the host's "latency PC" line during the stream.
# CPU time is utime + stime of the process (all its threads) from /proc/PID/stat.
# Environment: FRAMES (600), IDLE_SECONDS (30), VEILCAST_BENCH_PORT (47850),
# VEILCAST_BENCH_CONTENT (panel: a 1280x720 panel sliding over the desktop; full: the whole
# screen scrolls), VEILCAST_BENCH_BIN (a veilcast binary to use instead of building one).
# Everything lives in a temporary folder: the user's own veilcast data is not touched.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
port=${VEILCAST_BENCH_PORT:-47850}
frames=${FRAMES:-600}
idle_seconds=${IDLE_SECONDS:-30}
content=${VEILCAST_BENCH_CONTENT:-panel}

if [ -n "${VEILCAST_BENCH_BIN:-}" ]; then
  bin=$VEILCAST_BENCH_BIN
else
  cmake --preset linux-release >/dev/null
  cmake --build --preset linux-release -j "$(nproc)" --target veilcast >/dev/null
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

ticks_per_second=$(getconf CLK_TCK)
# utime + stime of a process in clock ticks (the name field is skipped: it may hold spaces).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
seconds_of() { awk -v t="$1" -v hz="$ticks_per_second" 'BEGIN {printf "%.2f", t / hz}'; }

start_xvfb 1920x1080
painter_args=()
[ "$content" = full ] && painter_args+=(--full)
"$work/root_painter" "${painter_args[@]}" &
painter_pid=$!

# The host answers its pairing question from this stream of "y" lines.
(while sleep 0.5; do echo y; done) | VEILCAST_DATA_DIR="$work/host" "$bin" --console --pair --port "$port" \
  > "$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on UDP" "$work/host.log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "listening on UDP" "$work/host.log"; then
  echo "pipeline bench: the host did not start:"; cat "$work/host.log"; exit 1
fi

"$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --pair --frames 0 > "$work/pair.log"

# 1 and 3. The stream starts within about two seconds of the host's session: its first latency
# line, at 10 s, covers most of the stream.
before=$(cpu_ticks "$host_pid")
"$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --frames "$frames" \
  --out "$work/stream.h264" > "$work/client.log"
after=$(cpu_ticks "$host_pid")
received=$(grep -Eo '^[0-9]+ frames' "$work/client.log" | grep -Eo '^[0-9]+' || echo 0)
if [ "${received:-0}" -eq 0 ]; then
  echo "pipeline bench: no frame reached the test client:"; cat "$work/client.log" "$work/host.log"
  exit 1
fi
host_ticks=$((after - before))

# 2. Idle: the test client said goodbye; the host captures but encodes nothing.
sleep 2
before=$(cpu_ticks "$host_pid")
sleep "$idle_seconds"
after=$(cpu_ticks "$host_pid")
idle_ticks=$((after - before))
kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
host_pid=""

# 1. The reference on the same display, exactly as asked (FFmpeg picks its own YUV format for
# libx264 from x11grab's BGR0: yuv444p), then with the host's 4:2:0 for comparison. The null
# muxer's complaints about x11grab's repeated time stamps are left out.
reference() {
  /usr/bin/time -f "%U %S" -o "$work/time.txt" ffmpeg -hide_banner -nostdin -nostats -loglevel error \
    -f x11grab -framerate 60 -video_size 1920x1080 -i "$DISPLAY" -frames:v "$frames" \
    -c:v libx264 -preset ultrafast -tune zerolatency -b:v 40M "$@" -f null - \
    2> >(grep -v "non monotonically increasing dts" >&2)
  awk '{printf "%.2f", $1 + $2}' "$work/time.txt"
}
ffmpeg_seconds=$(reference)
ffmpeg420_seconds=$(reference -pix_fmt yuv420p)

host_seconds=$(seconds_of "$host_ticks")
per_frame() { awk -v s="$1" -v n="$2" 'BEGIN {printf "%.2f", s * 1000 / n}'; }
host_ms=$(per_frame "$host_seconds" "$received")
ffmpeg_ms=$(per_frame "$ffmpeg_seconds" "$frames")
ffmpeg420_ms=$(per_frame "$ffmpeg420_seconds" "$frames")
ratio=$(awk -v a="$host_ms" -v b="$ffmpeg_ms" 'BEGIN {printf "%.2f", a / b}')
ratio420=$(awk -v a="$host_ms" -v b="$ffmpeg420_ms" 'BEGIN {printf "%.2f", a / b}')
idle_percent=$(awk -v t="$idle_ticks" -v hz="$ticks_per_second" -v s="$idle_seconds" \
  'BEGIN {printf "%.2f", t / hz / s * 100}')
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN {print (v <= goal ? "met" : "MISSED")}'; }

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), content: $content"
echo "== client: $(cat "$work/client.log" | tr '\n' ' ')"
echo "host   : ${host_seconds} s CPU for ${received} frames = ${host_ms} ms/frame"
echo "ffmpeg : ${ffmpeg_seconds} s CPU for ${frames} frames = ${ffmpeg_ms} ms/frame (yuv444p, as asked)"
echo "ffmpeg : ${ffmpeg420_seconds} s CPU for ${frames} frames = ${ffmpeg420_ms} ms/frame (-pix_fmt yuv420p)"
echo "ratio  : ${ratio} (goal <= 0.8: $(verdict "$ratio" 0.8)); against yuv420p: ${ratio420}"
echo "idle   : $(seconds_of "$idle_ticks") s CPU in ${idle_seconds} s = ${idle_percent} % of a core" \
  "(goal <= 0.5: $(verdict "$idle_percent" 0.5))"
echo "== host latency lines (wait, encode = compose + encode, send: avg/max)"
grep "latency PC" "$work/host.log" || echo "(none: the stream ended before the session's 10 s mark)"
