#!/usr/bin/env bash
# Capture speed on a private X server: our X11 backend against ffmpeg's
# x11grab converting to NV12, at 60 frames a second, on a 1920x1080 and a
# 2560x1440 monitor showing the test pattern with a block that moves every
# frame (so every frame changes, at little drawing cost); then the colour
# conversion benchmark.
#
#   bench/capture/run.sh [BUILD_DIR] [SECONDS]      (default build/release, 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
seconds=${2:-10}
rate="$build/bench/capture/pravex-capture-rate"
pattern="$build/tools/pattern/pravex-pattern"
conversion="$build/bench/capture/capture_conversion_bench"

display=$("$root/scripts/xserver" start)
pattern_pid=""
cleanup() {
  [ -n "$pattern_pid" ] && kill "$pattern_pid" 2>/dev/null && wait "$pattern_pid" 2>/dev/null || true
  "$root/scripts/xserver" stop "$display" || true
}
trap cleanup EXIT
server_pid=$(tr -d ' \n' <"/tmp/.X${display#:}-lock")

# Room for a 2560x1440 monitor right of the 1920x1080 one.
xrandr -display "$display" --fb 4480x1440
xrandr -display "$display" --setmonitor BENCH-1440 2560/677x1440/381+1920+0 none

measure() { # index width height x
  local index=$1 width=$2 height=$3 x=$4 out
  "$pattern" --display "$display" --geometry "${width}x${height}+${x}+0" --fps 60 --ticker >/dev/null &
  pattern_pid=$!
  sleep 1
  "$rate" --display "$display" --index "$index" --seconds "$seconds" --fps 60 --server-pid "$server_pid"

  local s0 s1 t0 t1
  s0=$(awk '{print $14 + $15}' "/proc/$server_pid/stat")
  t0=$(date +%s.%N)
  out=$( { /usr/bin/time -f "TIME %e %U %S" ffmpeg -hide_banner -loglevel error -stats -f x11grab -draw_mouse 0 \
      -framerate 60 -video_size "${width}x${height}" -i "$display+$x,0" -t "$seconds" -pix_fmt nv12 -f null - ; } 2>&1 | tr '\r' '\n')
  t1=$(date +%s.%N)
  s1=$(awk '{print $14 + $15}' "/proc/$server_pid/stat")
  local frames cpu
  frames=$(grep -o 'frame= *[0-9]*' <<<"$out" | tail -1 | grep -o '[0-9]*')
  cpu=$(awk '/^TIME/ {print $3 + $4}' <<<"$out")
  awk -v w="$width" -v h="$height" -v f="$frames" -v c="$cpu" -v s="$(( s1 - s0 ))" -v hz="$(getconf CLK_TCK)" \
      -v t0="$t0" -v t1="$t1" \
      'BEGIN { wall = t1 - t0; printf "ffmpeg x11grab %dx%d: %d frames in %.2f s = %.1f fps; CPU per frame %.2f ms (ffmpeg) + %.2f ms (X server)\n",
               w, h, f, wall, f / wall, c * 1000 / f, s / hz * 1000 / f }'

  kill "$pattern_pid"
  wait "$pattern_pid" 2>/dev/null || true
  pattern_pid=""
}

echo "== capture at 60 fps, a block moving every frame, $seconds s each"
measure 0 1920 1080 0
measure 1 2560 1440 1920

echo "== colour conversion per frame"
"$conversion" --benchmark_min_time=1
