#!/usr/bin/env bash
# Pointer latency on a private X server: XTest motion on a virtual display to
# the datagram's arrival at a loopback receiver, p50 and p95; datagrams per
# second while the pointer moves; datagrams while it rests (none expected).
#
#   bench/cursor/run.sh [BUILD_DIR] [MOVES] [SECONDS]   (default build/release, 200, 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
moves=${2:-200}
seconds=${3:-3}

display=$("$root/scripts/xserver" start)
trap '"$root/scripts/xserver" stop "$display" || true' EXIT
"$build/bench/cursor/pravex-pointer-latency" --display "$display" --moves "$moves" --seconds "$seconds"
