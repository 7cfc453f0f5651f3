#!/usr/bin/env bash
# The whole pipeline on this machine, on a private X server: the sender
# creating a virtual display, capturing the moving test pattern on it,
# encoding and streaming to the reference receiver over loopback TCP,
# against ffmpeg (x11grab -> libx265 with the same preset and bit rate ->
# TCP to a reader) on the same picture, in the same run.
#
#   bench/pipeline/run.sh [BUILD_DIR] [SECONDS]      (default build/release, 10)
#
# Delivered frames per second, capture-to-arrival latency p50/p95 (the
# receiver's arrival time minus the frame's capture timestamp: both on this
# machine's monotonic clock), CPU time of the sending process per delivered
# frame.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
seconds=${2:-10}
sender="$build/src/app/pravex"
receiver="$build/tools/receiver/pravex-receiver"
pattern="$build/tools/pattern/pravex-pattern"
out=$(mktemp -d /tmp/pravex-pipeline.XXXXXX)

display=$("$root/scripts/xserver" start)
export DISPLAY=$display
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/xserver" stop "$display" || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

run_pravex() { # width height
  local width=$1 height=$2 port
  port=$(free_port)
  "$receiver" --listen "127.0.0.1:$port" --metrics "${width}x${height}@1@60" \
    --stats-json "$out/receiver-$width.json" >"$out/receiver-$width.log" 2>&1 &
  local rpid=$!
  pids+=("$rpid")
  sleep 0.3
  local total=$((seconds + 3)) start
  start=$(date +%s.%N)
  /usr/bin/time -f "TIME %e %U %S" "$sender" --headless --connect "127.0.0.1:$port" --duration "$total" \
    >"$out/sender-$width.log" 2>&1 &
  local spid=$!
  local geometry=""
  for _ in $(seq 400); do
    grep -q "Starting capture" "$out/sender-$width.log" 2>/dev/null && \
      geometry=$(xrandr --listmonitors | awk '/Tessaly/ { split($3, a, "[/x+]"); print a[1] "x" a[3] "+" a[5] "+" a[6]; exit }')
    [ -n "$geometry" ] && break
    sleep 0.05
  done
  local streaming_from
  streaming_from=$(date +%s.%N)
  "$pattern" --geometry "$geometry" --fps 60 >/dev/null 2>&1 &
  local ppid=$!
  pids+=("$ppid")
  wait "$spid" || true
  kill -TERM "$rpid"; wait "$rpid" || true
  kill "$ppid" 2>/dev/null || true
  python3 - "$out/receiver-$width.json" "$out/sender-$width.log" "$width" "$height" "$start" "$streaming_from" "$total" <<'PY'
import json, re, sys
stats = json.load(open(sys.argv[1]))
log = open(sys.argv[2]).read()
w, h = sys.argv[3], sys.argv[4]
start, streaming_from, total = map(float, sys.argv[5:8])
m = re.search(r"TIME ([0-9.]+) ([0-9.]+) ([0-9.]+)", log)
cpu = float(m.group(2)) + float(m.group(3)) if m else 0.0
frames = stats.get("framesReceived", 0) or 0
streaming = total - (streaming_from - start)
send_rate = re.search(r"Send Rate: (.*)", log)
print(f"pravex {w}x{h}: {frames} frames in {streaming:.1f} s = {frames / streaming:.1f} fps delivered "
      f"(sender's last window: {send_rate.group(1) if send_rate else '-'}), capture-to-arrival p50 "
      f"{stats.get('latencyP50Milliseconds')} ms p95 {stats.get('latencyP95Milliseconds')} ms, "
      f"CPU {cpu * 1000 / max(frames, 1):.1f} ms per delivered frame (whole process), "
      f"decoded {stats.get('decodedFrames')}")
PY
}

run_ffmpeg() { # width height
  local width=$1 height=$2 port bitrate
  port=$(free_port)
  bitrate=$(( width * height * 60 / 5 )); [ "$bitrate" -lt 50000000 ] && bitrate=50000000
  xrandr --fb "$((1920 + width))x$(( height > 1080 ? height : 1080 ))"
  xrandr --setmonitor FFBENCH "${width}/500x${height}/300+1920+0" none
  "$pattern" --geometry "${width}x${height}+1920+0" --fps 60 >/dev/null 2>&1 &
  local ppid=$!
  pids+=("$ppid")
  python3 - "$port" >"$out/reader-$width.txt" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
c, _ = s.accept(); total = 0
while True:
    b = c.recv(1 << 20)
    if not b: break
    total += len(b)
print(total)
PY
  local reader=$!
  sleep 0.5
  /usr/bin/time -f "TIME %e %U %S" ffmpeg -hide_banner -loglevel error -stats -f x11grab -draw_mouse 0 \
    -framerate 60 -video_size "${width}x${height}" -i "$display+1920,0" -t "$seconds" \
    -fps_mode passthrough -c:v libx265 -preset ultrafast -tune zerolatency -b:v "$bitrate" \
    -x265-params "bframes=0:rc-lookahead=0:repeat-headers=1:log-level=error" \
    -f hevc "tcp://127.0.0.1:$port" 2>"$out/ffmpeg-$width.log" || true
  wait "$reader" || true
  kill "$ppid" 2>/dev/null || true
  xrandr --delmonitor FFBENCH || true
  # passthrough: ffmpeg encodes the frames it grabbed, without filling the
  # gaps of a slow capture with duplicates.
  local frames dup cpu wall
  frames=$(tr '\r' '\n' <"$out/ffmpeg-$width.log" | grep -o 'frame= *[0-9]*' | tail -1 | grep -o '[0-9]*' || echo 0)
  dup=$(tr '\r' '\n' <"$out/ffmpeg-$width.log" | grep -o 'dup=[0-9]*' | tail -1 | grep -o '[0-9]*' || echo 0)
  cpu=$(awk '/^TIME/ {print $3 + $4}' "$out/ffmpeg-$width.log")
  wall=$(awk '/^TIME/ {print $2}' "$out/ffmpeg-$width.log")
  awk -v w="$width" -v h="$height" -v f="${frames:-0}" -v d="${dup:-0}" -v c="${cpu:-0}" -v s="${wall:-$seconds}" \
    'BEGIN { printf "ffmpeg x11grab->libx265->tcp %dx%d: %d frames (%d duplicates) in %.1f s = %.1f fps delivered, CPU %.1f ms per frame\n", w, h, f, d, s, f / s, (f > 0 ? c * 1000 / f : 0) }'
}

echo "== whole pipeline, ${seconds} s per case (logs in $out)"
for size in "1920 1080" "2560 1440"; do
  run_pravex $size
  run_ffmpeg $size
done
