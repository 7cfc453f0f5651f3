#!/usr/bin/env bash
# The whole pipeline against ffmpeg x11grab -> libx265 and against libx265
# alone, like for like, at 1920x1080, 2560x1440 and 3024x1964 on a private X
# server; prints the table of README.md's performance section. See
# pipeline_bench.py for what is measured and how.
#
#   bench/pipeline/run.sh [--build DIR] [--sizes 1920x1080,...] [--seconds S] [--warmup S]
#                         [--sink count|decode] [--only pravex,ffmpeg,alone] [--json FILE] [--load]
#                         [--idle-seconds S] [--repeat N] [--link RATE] [--path loopback|veth]
#                         [--adapt on|off|both] [--latency-table] [--wayland]
#
# --path veth: sender and receiver in network namespaces of their own, joined
# through a middle one where --link limits the way toward the receiver.
# --latency-table: pravex at 1920x1080, adaptation off and on, with no limit,
# 2mbit and 1mbit on loopback and on veth, and under --load; one Markdown
# table at the end.
# --wayland: in a private headless GNOME session (mutter) instead, against a
# GStreamer pipeline (pipewiresrc -> x265enc) from the same kind of virtual
# monitor; 1920x1080 unless --sizes says otherwise; like for like with
# --adapt off.
#
# Needs: cmake --build --preset release --target pravex pravex-receiver pravex-pattern bench_pattern_match bench_encoder_pattern bench_change_latency
#        (--wayland: pravex-wayland-pattern bench_gnome_virtual_monitor instead of pravex-pattern)
set -euo pipefail
exec python3 "$(dirname "$0")/pipeline_bench.py" "$@"
