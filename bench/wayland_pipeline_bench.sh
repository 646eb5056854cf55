#!/usr/bin/env bash
# The Wayland pipeline's cost on this machine, in one run on one headless sway output of
# 1920x1080 at 60 Hz (tests/support/wayland_session.sh) that the painter client
# (tests/support/wayland_painter.cpp) redraws every frame:
#   1. CPU seconds per frame of `veilcast --console` (wlroots screencopy) streaming FRAMES
#      frames to the test client while the whole output changes every frame, against
#      wf-recorder (screencopy + libx264 ultrafast, zero latency, yuv420p) recording the same
#      output for as long (goal: ratio <= 0.6 on all cores, <= 0.8 on 2 cores: CPUS=0,1);
#   2. the host's CPU per frame when only a 64 x 64 square moves, against the full change
#      (goal: <= 0.2 for the host's own work; x264's share is in both figures).
# CPU time is utime + stime of the process (all its threads) from /proc/PID/stat. Environment:
# FRAMES (600), CPUS (a CPU list for taskset, e.g. 0,1: the host and the reference both run
# there), VEILCAST_BENCH_PORT (47852), VEILCAST_BENCH_BUILD (build/linux-release).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
port=${VEILCAST_BENCH_PORT:-47852}
frames=${FRAMES:-600}
build=${VEILCAST_BENCH_BUILD:-$root/build/linux-release}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

if [ -z "${VEILCAST_BENCH_BUILD:-}" ]; then
  cmake --preset linux-release >/dev/null
  cmake --build --preset linux-release -j 6 --target veilcast veilcast_wayland_painter >/dev/null
fi
bin="$build/src/veilcast"
painter="$build/tests/veilcast_wayland_painter"
command -v wf-recorder >/dev/null || { echo "wayland bench: wf-recorder is not installed (scripts/setup-deps)"; exit 1; }

source tests/support/wayland_session.sh
work=$(mktemp -d)
host_pid=""
painter_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [ -n "$painter_pid" ] && kill "$painter_pid" 2>/dev/null && wait "$painter_pid" 2>/dev/null || true
  wayland_session_stop
  rm -rf "$work"
}
trap cleanup EXIT

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
seconds_of() { awk -v t="$1" -v hz="$ticks_per_second" 'BEGIN {printf "%.2f", t / hz}'; }
per_frame() { awk -v s="$1" -v n="$2" 'BEGIN {printf "%.2f", s * 1000 / n}'; }

wayland_session_start 1920x1080@60Hz
# The painter reads its commands from a pipe in the session's folder, kept open on fd 3.
mkfifo "$WAYLAND_RUNTIME/painter.in"
chown "$WAYLAND_USER_ID" "$WAYLAND_RUNTIME/painter.in"
setpriv --reuid="$WAYLAND_USER_ID" --regid="$WAYLAND_USER_ID" --clear-groups \
  env -i -C "$WAYLAND_RUNTIME" XDG_RUNTIME_DIR="$WAYLAND_RUNTIME" WAYLAND_DISPLAY="$WAYLAND_DISPLAY" \
  "$painter" < "$WAYLAND_RUNTIME/painter.in" > "$work/painter.out" 2>&1 &
painter_pid=$!
exec 3> "$WAYLAND_RUNTIME/painter.in"
for _ in $(seq 1 200); do grep -q '^size' "$work/painter.out" 2>/dev/null && break; sleep 0.02; done
echo "fill 204060" >&3

(while sleep 0.5; do echo y; done) | VEILCAST_DATA_DIR="$work/host" "${pin[@]}" "$bin" --console --pair \
  --port "$port" --bind 127.0.0.1 > "$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 100); do grep -q "listening on UDP" "$work/host.log" 2>/dev/null && break; sleep 0.1; done
grep -q "listening on UDP" "$work/host.log" || { echo "wayland bench: the host did not start:"; cat "$work/host.log"; exit 1; }
"$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --pair --frames 0 > "$work/pair.log"

# One stream of FRAMES frames under the painter's animation; prints "ticks frames seconds".
stream() {
  echo "animate $1" >&3
  sleep 0.5
  local before after start end received
  before=$(cpu_ticks "$host_pid")
  start=$(date +%s.%N)
  "$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --frames "$frames" \
    --out "$work/stream-$1.h264" > "$work/client-$1.log"
  end=$(date +%s.%N)
  after=$(cpu_ticks "$host_pid")
  echo "animate off" >&3
  received=$(grep -Eo '^[0-9]+ frames' "$work/client-$1.log" | grep -Eo '^[0-9]+' || echo 0)
  [ "${received:-0}" -gt 0 ] || { echo "wayland bench: no frame reached the test client:" >&2; cat "$work/client-$1.log" "$work/host.log" >&2; exit 1; }
  echo "$((after - before)) $received $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}')"
  sleep 1
}
read -r full_ticks full_frames full_wall < <(stream full)
read -r small_ticks small_frames small_wall < <(stream small)
kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
host_pid=""

# The reference for as long as the host's full-change stream took.
echo "animate full" >&3
sleep 0.5
"${pin[@]}" wf-recorder -o HEADLESS-1 -c libx264 -x yuv420p -p preset=ultrafast -p tune=zerolatency \
  -p b=40M -f "$work/reference.mkv" > "$work/wf.log" 2>&1 &
wf_pid=$!
sleep 0.3
wf_before=$(cpu_ticks "$wf_pid")
sleep "$full_wall"
wf_after=$(cpu_ticks "$wf_pid")
kill -INT "$wf_pid"; wait "$wf_pid" 2>/dev/null || true
echo "animate off" >&3
wf_frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/reference.mkv" 2>/dev/null || echo 0)
# Its frames in the measured window: the whole file less the 0.3 s before it.
wf_window_frames=$(awk -v n="$wf_frames" -v w="$full_wall" 'BEGIN {printf "%d", n * w / (w + 0.3)}')

full_s=$(seconds_of "$full_ticks"); small_s=$(seconds_of "$small_ticks"); wf_s=$(seconds_of $((wf_after - wf_before)))
full_ms=$(per_frame "$full_s" "$full_frames"); small_ms=$(per_frame "$small_s" "$small_frames")
wf_ms=$(per_frame "$wf_s" "${wf_window_frames:-1}")
ratio=$(awk -v a="$full_ms" -v b="$wf_ms" 'BEGIN {printf "%.2f", a / b}')
small_ratio=$(awk -v a="$small_ms" -v b="$full_ms" 'BEGIN {printf "%.2f", a / b}')
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN {print (v <= goal ? "met" : "MISSED")}'; }
goal=0.6; [ -n "${CPUS:-}" ] && goal=0.8

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), CPUS=${CPUS:-all}"
echo "== $(grep -m1 'capture ' "$work/host.log" | cut -d' ' -f3-)"
echo "host full   : ${full_s} s CPU for ${full_frames} frames in ${full_wall} s = ${full_ms} ms/frame"
echo "host small  : ${small_s} s CPU for ${small_frames} frames in ${small_wall} s = ${small_ms} ms/frame"
echo "wf-recorder : ${wf_s} s CPU for ${wf_window_frames} frames in ${full_wall} s = ${wf_ms} ms/frame"
echo "ratio       : host/wf-recorder ${ratio} (goal <= ${goal}: $(verdict "$ratio" "$goal"))"
echo "small/full  : ${small_ratio} (goal <= 0.2 for the host's own work; includes x264 here)"
grep "latency PC" "$work/host.log" || true
