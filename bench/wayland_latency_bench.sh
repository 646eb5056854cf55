#!/usr/bin/env bash
# Change on the screen to complete frame at the headset on Wayland against X11, in one run on
# this machine: bench/latency_bench.sh on a virtual X display, then the same scenes on a private
# headless sway output of the same size at 60 Hz (bench/wayland_session_run.cpp) through each
# Wayland capture: wlroots screencopy (a session without the desktop's services) and the
# desktop portal's screen cast over PipeWire (a session with them). There
# bench/latency_client.cpp paints the scene as a Wayland client that sway tiles over the whole
# output, marking each change with its number as on X11, and receives the stream from
# `veilcast --console` as a headset. Goal: each Wayland backend's median within 2 ms of X11's.
# The "#" lines split a Wayland change's latency where sway's presentation feedback says it
# showed the change on its output: before it the compositor's output frame, after it the host
# (capture, conversion, encoder) and the network, the part that X11's figure holds alone.
# Environment: SECONDS_PER_SCENE (10), SCENES ("static scroll"), BACKENDS ("x11 screencopy
# portal"), VEILCAST_BENCH_PORT (47870).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=$root/build/linux-release
bin=$build/src/veilcast
client=$build/bench/veilcast_latency_client
seconds=${SECONDS_PER_SCENE:-10}
scenes=${SCENES:-"static scroll"}
port=${VEILCAST_BENCH_PORT:-47870}

# Inside a session (run by veilcast_wayland_session_run): one backend's scenes, one line each:
#   BACKEND SCENE median MS p90 MS max MS (CHANGES changes, UNSEEN never shown, FPS frames/s)
if [ "${1:-}" = "--inside" ]; then
  backend=$2
  work=$(mktemp -d)
  host_pid=""
  cleanup() {
    [ -n "$host_pid" ] && kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  (while sleep 0.5; do echo y; done) | VEILCAST_DATA_DIR="$work/host" "$bin" --console --pair \
    --port "$port" --bind 127.0.0.1 > "$work/host.log" 2>&1 &
  host_pid=$!
  for _ in $(seq 1 100); do grep -q "listening on UDP" "$work/host.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "listening on UDP" "$work/host.log" || { echo "$backend: the host did not start:" >&2; cat "$work/host.log" >&2; exit 1; }
  "$bin" --test-client "127.0.0.1:$port" --store "$work/client.bin" --pair --frames 0 > "$work/pair.log"
  for scene in $scenes; do
    sleep 1
    "$client" --wayland --scene "$scene" --seconds "$seconds" --host "127.0.0.1:$port" \
      --store "$work/client.bin" > "$work/$scene.txt" || { echo "$backend $scene: the client failed" >&2; exit 1; }
    # "static: N changes, D frames decoded, U changes never shown; F frames/s received ..."
    # "static: change to complete frame: median A ms, p90 B ms, max C ms"
    awk -v backend="$backend" -v scene="$scene" '
      /changes never shown/ { changes = $2; unseen = $7; fps = $11 }
      /change to complete frame/ { median = $7; p90 = $10; max = $13 }
      /change to shown by the compositor/ { to_shown = $9; to_shown_p90 = $12 }
      /shown to complete frame/ { from_shown = $7; from_shown_p90 = $10; from_shown_max = $13 }
      END { printf "%s %s median %s p90 %s max %s (%s changes, %s never shown, %s frames/s)\n",
                   backend, scene, median, p90, max, changes, unseen, fps
            if (to_shown != "")
              printf "# %s %s: change to shown by sway median %s p90 %s; shown to complete frame median %s p90 %s max %s\n",
                     backend, scene, to_shown, to_shown_p90, from_shown, from_shown_p90, from_shown_max }' "$work/$scene.txt"
  done
  # Which capture served, as the host logs it.
  grep -E "capture: |capture .* on " "$work/host.log" | head -2 | sed "s/^/$backend: /" >&2 || true
  exit 0
fi

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j 6 --target veilcast veilcast_latency_client veilcast_wayland_session_run \
  veilcast_wayland_painter >/dev/null
results=$(mktemp)
trap 'rm -f "$results"' EXIT

echo "== machine: $(nproc) cores, $(uptime | sed 's/^.*load/load/'), 1920x1080, ${seconds} s per scene"
for backend in ${BACKENDS:-x11 screencopy portal}; do
  case $backend in
    x11)
      SCREEN=1920x1080 SCENES="$scenes" SECONDS_PER_SCENE="$seconds" VEILCAST_BENCH_PORT=$((port + 1)) \
        bench/latency_bench.sh > "$results.x11" 2>&1 || { cat "$results.x11"; exit 1; }
      awk '/change to complete frame/ { sub(":", "", $1); print "x11", $1, "median", $7, "p90", $10, "max", $13 }
           /changes never shown/ { sub(":", "", $1); print "x11-count", $1, $2, $7, $11 }' "$results.x11" |
        awk '$1 == "x11-count" { extra[$2] = "(" $3 " changes, " $4 " never shown, " $5 " frames/s)"; next }
             { line[++n] = $0; scene[n] = $2 }
             END { for (i = 1; i <= n; ++i) print line[i], extra[scene[i]] }' >> "$results"
      ;;
    screencopy) build/linux-release/bench/veilcast_wayland_session_run -- "$0" --inside screencopy >> "$results" ;;
    portal) build/linux-release/bench/veilcast_wayland_session_run --portal -- "$0" --inside portal >> "$results" ;;
    *) echo "wayland latency bench: unknown backend $backend" >&2; exit 2 ;;
  esac
done
rm -f "$results.x11"

echo "== change to complete frame at the test client (ms)"
cat "$results"
# Each Wayland backend's median against X11's for the same scene.
awk '/^#/ { next } $1 == "x11" { x11[$2] = $4 }
     $1 != "x11" && ($2 in x11) { d = $4 - x11[$2];
       printf "%s %s: median %+.2f ms against x11 (goal within 2 ms: %s)\n", $1, $2, d, (d <= 2 ? "met" : "MISSED") }' \
  "$results"
