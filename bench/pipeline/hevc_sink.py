#!/usr/bin/env python3
"""The ffmpeg side's sink: reads an Annex-B HEVC stream from one TCP
connection without decoding it, and notes when each access unit had fully
arrived (the counterpart of pravex-receiver --no-decode --frame-log).

    hevc_sink.py PORT RESULT.json [--decode] [--record RECORDING]

With --decode the stream is also decoded, by `ffmpeg -f null` with slice
threads (as pravex-receiver decodes), fed as it arrives. With --record the
access units are written to RECORDING at the end, each as one record of
bench_change_latency's kind (arrival CLOCK_MONOTONIC nanoseconds, 64 bits;
length, 32 bits; the unit's bytes; native byte order), for
`bench_change_latency read-annexb`.
Prints "listening" once bound and "first" once the first access unit is
complete. At the end of the stream writes RESULT.json: per access unit, in
order, its arrival time (CLOCK_REALTIME and CLOCK_MONOTONIC, nanoseconds) and
its size. An access unit starts at its first parameter set, SEI or access unit
delimiter, or else at a slice with first_slice_segment_in_pic_flag set; it has
arrived when the read holding its last byte returned. The last one is left
out: nothing after it shows that it was complete.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import time

VCL_LIMIT = 32  # NAL unit types below are slices
PREFIX_TYPES = {32, 33, 34, 35, 39} | set(range(41, 45)) | set(range(48, 56))


def main():
    port, result_path = int(sys.argv[1]), sys.argv[2]
    decoder = None
    options = sys.argv[3:]
    record_path = options[options.index("--record") + 1] if "--record" in options else None
    # The whole stream as it came, cut into access units at the end.
    raw = open(record_path + ".stream", "w+b") if record_path else None
    if "--decode" in options:
        decoder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "0", "-thread_type", "slice",
             "-f", "hevc", "-i", "pipe:0", "-f", "null", "-"], stdin=subprocess.PIPE)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    print("listening", flush=True)
    connection, _ = server.accept()
    server.close()

    starts = []  # stream offset of each access unit's first byte
    reads = []  # (stream offset after the read, realtime ns, monotonic ns)
    in_prefix = False
    pending = b""  # unscanned tail, kept across reads
    pending_offset = 0  # stream offset of pending[0]
    told_first = False
    while True:
        chunk = connection.recv(1 << 20)
        realtime, monotonic = time.time_ns(), time.monotonic_ns()
        if not chunk:
            break
        if decoder:
            decoder.stdin.write(chunk)
            decoder.stdin.flush()
        if raw:
            raw.write(chunk)
        data = pending + chunk
        reads.append((pending_offset + len(data), realtime, monotonic))
        position = 0
        while True:
            found = data.find(b"\x00\x00\x01", position)
            # Three bytes of start code, two of NAL header, one of slice header.
            if found < 0 or found + 6 > len(data):
                keep = found if found >= 0 else max(len(data) - 2, 0)
                break
            nal_type = (data[found + 3] >> 1) & 0x3F
            if nal_type in PREFIX_TYPES:
                if not in_prefix:
                    starts.append(pending_offset + found)
                    in_prefix = True
            elif nal_type < VCL_LIMIT and data[found + 5] & 0x80:
                if not in_prefix:
                    starts.append(pending_offset + found)
                in_prefix = False
            position = found + 3
        pending = data[keep:]
        pending_offset += keep
        if not told_first and len(starts) >= 2:
            print("first", flush=True)
            told_first = True
    connection.close()
    if decoder:
        decoder.stdin.close()
        decoder.wait()

    units = {"arrivalRealtimeNs": [], "arrivalMonotonicNs": [], "bytes": []}
    read_index = 0
    for begin, end in zip(starts, starts[1:]):
        last_byte = end - 1
        while reads[read_index][0] <= last_byte:
            read_index += 1
        units["arrivalRealtimeNs"].append(reads[read_index][1])
        units["arrivalMonotonicNs"].append(reads[read_index][2])
        units["bytes"].append(end - begin)
    with open(result_path, "w") as out:
        json.dump(units, out)
    if raw:
        raw.flush()
        with open(record_path, "wb") as out:
            for (begin, end), monotonic in zip(zip(starts, starts[1:]), units["arrivalMonotonicNs"]):
                raw.seek(begin)
                out.write(struct.pack("=QI", monotonic, end - begin))
                out.write(raw.read(end - begin))
        raw.close()
        os.remove(record_path + ".stream")


if __name__ == "__main__":
    main()
