#!/usr/bin/env bash
# End-to-end latency and CPU per frame of the host, on one virtual display, three scenes:
#   static: a still desktop with a sudden change every 150 ms;
#   scroll: the whole desktop scrolls every frame;   full: a new full screen every frame.
# For each scene bench/latency_client.cpp paints the root window at 60 Hz, marking each change
# with its number, and receives the stream from `veilcast --console` as a headset: it prints the
# median, p90 and maximum time from change to complete frame and the frames per second. The
# host's CPU time over the scene (utime + stime of all its threads, /proc/PID/stat) is divided
# by the frames received, and FFmpeg's x11grab + libx264 ultrafast/zerolatency (yuv420p) reads
# as many frames of the same scene on the same display for the reference; the same read without
# the encoder (rawvideo) splits the reference into its capture and conversion and its libx264.
# Environment: SECONDS_PER_SCENE (10), SCREEN (1920x1080; 3840x2160 streams at 1920 wide),
# CPUS (a taskset list such as 0,1 for the host and the reference; the painter and headset run
# on the other CPUs), VEILCAST_BENCH_PORT (47860), SCENES ("static scroll full"),
# VEILCAST_BENCH_BIN (a veilcast binary to measure instead of this tree's).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
port=${VEILCAST_BENCH_PORT:-47860}
seconds=${SECONDS_PER_SCENE:-10}
screen=${SCREEN:-1920x1080}
scenes=${SCENES:-"static scroll full"}
cpus=${CPUS:-}

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j 8 --target veilcast veilcast_latency_client >/dev/null
bin=${VEILCAST_BENCH_BIN:-"$root/build/linux-release/src/veilcast"}
client="$root/build/linux-release/bench/veilcast_latency_client"

pin=()
others=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  # The painter and the headset keep off the host's CPUs.
  all=$(seq -s, 0 $(($(nproc) - 1)))
  rest=$(echo "$all" | tr ',' '\n' | grep -vxF -f <(echo "$cpus" | tr ',' '\n') | paste -sd, -)
  [ -n "$rest" ] && others=(taskset -c "$rest")
fi
width_args=()
scale=()
stream_width=${screen%x*}
if [ "$stream_width" -gt 1920 ]; then width_args=(--width 1920); stream_width=1920; fi
stream_height=$(( ${screen#*x} * stream_width / ${screen%x*} ))
[ "$stream_width" != "${screen%x*}" ] && scale=(-vf "scale=${stream_width}:${stream_height}:flags=area")

source scripts/lib/display.sh
work=$(mktemp -d)
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

start_xvfb "$screen"
(while sleep 0.5; do echo y; done) | VEILCAST_DATA_DIR="$work/host" "${pin[@]}" "$bin" --console --pair \
  --port "$port" "${width_args[@]}" > "$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on UDP" "$work/host.log" 2>/dev/null && break
  sleep 0.1
done
"$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --pair --frames 0 > "$work/pair.log"

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), screen $screen," \
  "stream ${stream_width}x${stream_height}, host and reference on CPUs ${cpus:-all}"
for scene in $scenes; do
  sleep 1
  before=$(cpu_ticks "$host_pid")
  "${others[@]}" "$client" --scene "$scene" --seconds "$seconds" --host "127.0.0.1:$port" \
    --store "$work/client.bin" > "$work/$scene.txt"
  after=$(cpu_ticks "$host_pid")
  frames=$(awk '/^frames /{print $2}' "$work/$scene.txt")
  grep -v '^frames ' "$work/$scene.txt"

  # The reference reads the same scene for as many frames as the host sent.
  "${others[@]}" "$client" --scene "$scene" --seconds $((seconds + 30)) &
  painter=$!
  sleep 0.5
  ref_frames=$frames
  [ "$ref_frames" -lt 60 ] && ref_frames=60
  # reference TIME_FILE CODEC_ARGS...: FFmpeg reading the scene, its CPU time in TIME_FILE.
  reference() {
    local time_file=$1
    shift
    "${pin[@]}" /usr/bin/time -f "%U %S" -o "$time_file" ffmpeg -hide_banner -nostdin -nostats \
      -loglevel error -f x11grab -framerate 60 -video_size "$screen" -i "$DISPLAY" -frames:v "$ref_frames" \
      "${scale[@]}" "$@" -pix_fmt yuv420p -f null - 2> >(grep -v "non monotonically increasing dts" >&2) ||
      echo "$scene: the reference failed"
  }
  reference "$work/time.txt" -c:v libx264 -preset ultrafast -tune zerolatency -b:v 40M
  # The same without the encoder: what of FFmpeg's time is its capture and conversion, and so
  # what its x264 alone costs.
  reference "$work/time_raw.txt" -c:v rawvideo
  kill "$painter" 2>/dev/null || true
  wait "$painter" 2>/dev/null || true
  awk -v h=$((after - before)) -v hz="$ticks_per_second" -v n="$frames" -v rn="$ref_frames" \
    -v scene="$scene" -v raw="$(cat "$work/time_raw.txt")" '{ host = h / hz * 1000 / n; ref = ($1 + $2) * 1000 / rn;
      split(raw, r, " "); grab = (r[1] + r[2]) * 1000 / rn;
      printf "%s: CPU per frame: host %.2f ms (%d frames), ffmpeg %.2f ms (%d frames): ratio %.2f\n",
             scene, host, n, ref, rn, host / ref;
      printf "%s: of ffmpeg, capture and conversion %.2f ms, libx264 alone %.2f ms\n", scene, grab, ref - grab }' \
    "$work/time.txt"
done
echo "== host latency lines (wait, encode = compose + encode, send: avg/max)"; grep "latency PC" "$work/host.log" || true
