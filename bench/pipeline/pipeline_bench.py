#!/usr/bin/env python3
"""The whole pipeline on this machine, like for like, on a private X server.

Per picture size, three lines:

  pravex   the sender creates a virtual display, captures the moving test
           pattern on it, encodes and streams it to pravex-receiver over
           loopback TCP;
  ffmpeg   x11grab of the same pattern -> libx265 -> TCP to a sink;
  alone    libx265 alone on the same pattern (bench_encoder_pattern: the
           sender's EncoderService, frames prepared beforehand).

All three encode 4:2:0 (yuv420p) with the sender's settings: libx265 preset
ultrafast, tune zerolatency, profile main, average bit rate from the sender's
policy (0.2 bit per pixel at 60 fps, at least 50 Mbit/s), a key frame every 60
frames, no B-frames, no lookahead, one frame thread (libavcodec's default
thread count, which the sender keeps) on libx265's pool of every core, at most
60 frames a second. The sender (and "alone", which is the sender's encoder)
moves libx265 to one thread while other programs keep the cores busy; so
with --load ffmpeg gets that threading too (pools=none). Rates count over the same steady window for each: it
starts WARMUP seconds after the first frame reached the sink and lasts SECONDS.
The sinks do the same work: with --sink count (default) neither decodes
(pravex-receiver --no-decode, and a reader that only splits access units);
with --sink decode both decode (pravex-receiver, and the reader feeding
`ffmpeg -f null` with slice threads like the receiver's decoder).

Reported per line: delivered frames per second (frames that reached the sink
in the window / window), CPU time of the sending process per delivered frame
(every thread; for "alone" the whole benchmark process), latency p50/p95
(pravex: capture timestamp to arrival at the receiver; ffmpeg: x11grab's grab
timestamp to the access unit's arrival at the sink; alone: submission to
encoded output), the bit rate that arrived, and for the two lines that
capture what drawing the pattern cost meanwhile (the pattern program's and
the X server's CPU, in cores; the X server's includes answering the capture).

For pravex also the latency a person feels, change to arrival: the pattern
draws the moment it sends each picture to the X server into the picture
(pravex-pattern --time-code); a tap between sender and receiver
(bench_change_latency) records the stream with arrival times, and after the
run the frames are decoded and the moments read back. Only frames that show
something no earlier frame showed count. And the sender's own breakdown of
where a frame's time goes (grab, conversion, hand-off to the encoder,
waiting for the encoder, encoding, waiting to be written), p50 over its
last frames, from its statistics JSON.

Last for pravex, its cost on an unchanged screen: the pattern closes, and
after two seconds the sender's CPU time and the frames that still arrive are
counted over --idle-seconds (without the --load loops).

--repeat N runs the lines N times, one after another in turn (pravex,
ffmpeg, alone, pravex, ...), so that a slow spell of the machine falls on
all of them; each line then shows the run with its median frame rate, and
the frame rates of all its runs.

--load starts one busy loop per core for the duration of each line: the
competing load under which the frame rate may drop but latency should not
run away.

--link RATE (a tc rate such as 2mbit) runs the whole benchmark in a private
network namespace whose loopback, with an Ethernet-sized MTU of 1500, sends
the stream through a token bucket of that rate (burst 64 KiB, up to 5 s of
queue): a link slower than the video. Only the stream's own hop, to the tap
(or to ffmpeg's sink), goes through the bucket: a filter on its port picks
it out. The tap's hop on to the receiver is the measurement's own and
crosses the loopback unlimited, so that it neither halves the link nor
keeps a queue of its own. The table also shows the oldest frame on arrival
(capture to arrival, max).

--path veth (with or without --link) puts a box between the two ends, as a
Wi-Fi access point is: the benchmark runs in a private network namespace
(the sender's, with the X server), and joins it through a middle namespace
that forwards between two veth pairs to a third, the receiver's, where the
receiver, the tap and a relay in front of the tap (tcp_relay.py: the tap
listens on loopback only) run. Sender 10.77.1.1/24, middle 10.77.1.2 and
10.77.2.1, receiver 10.77.2.2/24; the sender connects to 10.77.2.2. With
--link the token bucket sits on the middle's egress toward the receiver,
the direction the video flows, so the queue builds there and not in the
sender's own kernel, and the video crosses it once. Only the pravex line
takes that path; ffmpeg's sink stays on the sender's loopback.

--adapt on|off|both passes --adapt=on or --adapt=off to the sender (both:
each pravex line twice, off then on, labelled). Without it the sender gets
no such option. With --adapt or --path veth, a further table shows the sender's
state when it ended, from its statistics JSON: the bytes its kernel had not
sent and had not had acknowledged, the delivery rate it measured on the
link, how many changes its adaptation made, and the scale of the stream
(1.0: full size) and the bit rate it then aimed at.

--latency-table measures, at one size (default 1920x1080) and for pravex
only, with adaptation off and on, one row each of: no limit; 2mbit and
1mbit on loopback; 2mbit and 1mbit on the veth path; no limit under --load.
Each row is its own run of this script (its own namespace where it has a
link), without the idle part so that the sender's statistics are those of
the end of the steady window; the combined Markdown table comes last.

--wayland runs everything inside a private headless GNOME session instead
of the X server: its own runtime folder (XDG_RUNTIME_DIR), session bus,
PipeWire and WirePlumber, and mutter (--headless --wayland --no-x11
--virtual-monitor 1280x720), each ended by its process id. The sender sees
WAYLAND_DISPLAY and no DISPLAY, and so makes its monitor through mutter's
screen cast; pravex-wayland-pattern --time-code draws on it, fullscreen on
the connector the sender's log names. Default size there: 1920x1080. The
ffmpeg line gives way to the like-for-like reference on the same kind of
monitor: bench_gnome_virtual_monitor makes a virtual monitor exactly as the
sender does (the pointer as metadata, shown as a real monitor) without
consuming it, and GStreamer consumes its stream:

  pipewiresrc (the monitor's size, at most 60 a second) -> videoconvert to
  I420 -> x265enc with the sender's settings -> h265parse -> TCP to the
  same sink as ffmpeg's line

x265enc is told 60 frames a second (capssetter) as the sender's encoder is,
for its rate control: mutter's stream has a variable rate (0/1). The sink
records the access units, and change to arrival is read from them as from
the tap's recording (bench_change_latency read-annexb). GStreamer's
timestamps are not capture times on our clock: its capture-to-arrival is
not measured (n/a). Both lines also show mutter's CPU time per delivered
frame (it composites, and reads the monitor's pixels back in software,
without a GPU) and, as on X, the cores of the pattern and the compositor.
The sender starts small and climbs unless told --adapt off: like for like
with GStreamer (full size, the policy's bit rate) is --adapt off.

The pravex line only counts when the stream was the real capture: the
sender's log must have no synthetic-source fallback and the receiver's
snapshot (the last key frame, decoded) must show the test pattern
(bench_pattern_match). Otherwise the run fails.
"""
import argparse
import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))

# Picture size -> what the receiver advertises to get it.
METRICS = {
    "1920x1080": "1920x1080@1@60",
    "2560x1440": "2560x1440@1@60",
    "3024x1964": "1512x982@2@60",
}
FRAMES_PER_SECOND = 60  # EncoderService::framesPerSecond
IDLE_SETTLE_SECONDS = 2  # after the pattern closed, before the idle window
KEY_FRAME_INTERVAL = 60  # EncoderService::defaultKeyFrameIntervalFrames
# The veth path's fixed private addresses (they exist only inside this
# benchmark's own namespaces).
SENDER_ADDRESS = "10.77.1.1"
MIDDLE_SENDER_SIDE = "10.77.1.2"
MIDDLE_RECEIVER_SIDE = "10.77.2.1"
RECEIVER_ADDRESS = "10.77.2.2"
# What the sender's statistics JSON tells of its state when it ended; shown
# with --adapt, --path and in the latency table. Scale and bit rate last.
SENDER_END_KEYS = ("kernelUnsentBytes", "kernelQueuedBytes", "linkDeliveryRateBps", "adaptationChanges",
                   "streamScale", "targetBitrateBps")
X265_PARAMS = "repeat-headers=1:info=0:open-gop=0:bframes=0:rc-lookahead=0:annexb=1:log-level=error"


def bit_rate(width, height):
    """NetworkProtocol::recommendedVideoBitrateBps at 60 frames a second."""
    return min(max(int(width * height * FRAMES_PER_SECOND * 0.2), 50_000_000), 2_000_000_000)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


TICKS = os.sysconf("SC_CLK_TCK")


def process_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state): ppid is field 4, utime 14, stime 15.
    return int(fields[1]), (int(fields[11]) + int(fields[12])) / TICKS


def tree_cpu_seconds(pid):
    """CPU seconds of a process and its living descendants, every thread."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid, cpu = process_stat(int(entry))
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append((int(entry), cpu))
    total = 0.0
    try:
        total = process_stat(pid)[1]
    except OSError:
        return 0.0
    stack = [pid]
    while stack:
        for child, cpu in children.get(stack.pop(), []):
            total += cpu
            stack.append(child)
    return total


def x_server_pid(display):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"Xorg") and display.encode() in argv:
            return int(entry)
    return None


def ninja_count():
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    count += f.read().strip() == "ninja"
            except OSError:
                pass
    return count


def load_text():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) {five:.2f} (5 min), {ninja_count()} ninja running, {os.cpu_count()} cores"


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(int(p * (len(ordered) - 1) + 0.5), len(ordered) - 1)]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise RuntimeError(f"timed out after {timeout:.0f} s waiting for {what}")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start_sink(ctx, port, result, extra=()):
    """The access-unit sink (hevc_sink.py) on `port`, behind the link limit
    when there is one, once it listens; it writes its figures to `result`."""
    limit_port(port)
    argv = [sys.executable, f"{HERE}/hevc_sink.py", str(port), result, *extra]
    if ctx.args.sink == "decode":
        argv.append("--decode")
    sink = ctx.children.start(argv, stdout=subprocess.PIPE)
    line_from(sink, "listening", 10, "the sink to listen")
    return sink


def measure_reference(ctx, sender, sink, pattern):
    """The steady window of a reference line (ffmpeg, GStreamer), then the
    sender, the load, the sink and the pattern stopped; the window."""
    window = Window(ctx.args, {"sender": sender.pid, "sink": sink.pid, "x": ctx.x_pid, "pattern": pattern.pid})
    window.measure()
    ctx.children.stop(sender, signal.SIGINT)
    ctx.load.stop()
    sink.wait(60)  # it writes its figures once the stream ends
    ctx.children.stop(sink)
    ctx.children.stop(pattern)
    return window


def read_change_latency(ctx, mode, recording, window, width, height, result, problems):
    """Change to arrival over the window, read back from a recorded stream
    (mode "read": the sender's records; "read-annexb": a raw HEVC stream)
    into result; what the reader said, or {} (with a problem) when it said
    nothing."""
    change = subprocess.run([ctx.change_latency, mode, recording, str(window.start_ns), str(window.end_ns),
                             f"{width}x{height}"], capture_output=True, text=True)
    try:
        figures = json.loads(change.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        figures = {}
        problems.append(f"no change-to-arrival figures ({change.stderr.strip()})")
    result["changeToArrivalP50Milliseconds"] = figures.get("changeToArrivalP50Milliseconds")
    result["changeToArrivalP95Milliseconds"] = figures.get("changeToArrivalP95Milliseconds")
    result["changes"] = {k: v for k, v in figures.items() if not k.startswith("changeToArrival")}
    return figures


def line_from(process, expected, timeout, what):
    """Waits for the line `expected` on a child's standard output (a pipe)."""
    line_matching(process, re.escape(expected), timeout, what)


def line_matching(process, pattern, timeout, what):
    """Waits for a line on a child's standard output (a pipe) that matches
    the regular expression; returns its match. Lines read before (by
    line_from too) count."""
    deadline = time.monotonic() + timeout
    fd = process.stdout.fileno()
    if not hasattr(process, "lines_seen"):
        process.lines_seen = ""

    def found():
        for line in process.lines_seen.splitlines():
            match = re.fullmatch(pattern, line)
            if match:
                return match
        return None

    while time.monotonic() < deadline and not found():
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            process.lines_seen += chunk.decode(errors="replace")
        elif process.poll() is not None:
            break
    match = found()
    if not match:
        raise RuntimeError(f"no line like '{pattern}' from {what} within {timeout:.0f} s (status {process.poll()})")
    return match


class Children:
    """Processes this run started; each is ended by its own id."""

    def __init__(self):
        self.processes = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process, sig=signal.SIGTERM, timeout=20):
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.processes:
            self.processes.remove(process)

    def stop_all(self, keep=()):
        for process in list(self.processes):
            if process not in keep:
                self.stop(process, signal.SIGKILL, 5)


class Load:
    """With --load, one busy loop per core while a line runs."""

    def __init__(self, children, enabled):
        self.children = children
        self.enabled = enabled
        self.loops = []

    def start(self):
        if self.enabled and not self.loops:
            self.loops = [self.children.start([sys.executable, "-c", "while True: pass"])
                          for _ in range(os.cpu_count() or 1)]

    def stop(self):
        for loop in self.loops:
            self.children.stop(loop, signal.SIGKILL, 5)
        self.loops = []


def in_fresh_network_namespace():
    """True when this process's network namespace is not the one the
    benchmark was started in and has nothing but a loopback."""
    if os.readlink("/proc/self/ns/net") == os.environ.get("PRAVEX_BENCH_STARTED_IN"):
        return False
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    return [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


def die_with_parent():
    """In a child before exec: killed when this benchmark ends, however."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class VethPath:
    """With --path veth: this (private) namespace is the sender's; a middle
    namespace forwards between two veth pairs to the receiver's namespace.
    With a rate, a token bucket on the middle's egress toward the receiver.
    The two namespaces live as long as a process in each (a sleep), which
    ends with this benchmark."""

    def __init__(self, children, rate):
        self.children = children
        self.rate = rate

    def namespace(self):
        own = os.readlink("/proc/self/ns/net")
        holder = self.children.start(["unshare", "-n", "sleep", "infinity"], preexec_fn=die_with_parent)
        wait_for(lambda: os.readlink(f"/proc/{holder.pid}/ns/net") != own, 5, "a new network namespace")
        return holder.pid

    @staticmethod
    def ip(*argv, pid=None):
        prefix = ["nsenter", "-t", str(pid), "-n"] if pid else []
        subprocess.run([*prefix, *argv], check=True)

    def setup(self):
        if not in_fresh_network_namespace():
            raise RuntimeError("the veth path is only built inside a fresh private network namespace")
        self.middle, self.receiver = self.namespace(), self.namespace()
        middle, receiver, ip = self.middle, self.receiver, self.ip
        ip("ip", "link", "set", "lo", "up")
        ip("ip", "link", "add", "name", "pvx-s", "type", "veth", "peer", "name", "pvx-ms")
        ip("ip", "link", "set", "pvx-ms", "netns", str(middle))
        ip("ip", "link", "add", "name", "pvx-mr", "type", "veth", "peer", "name", "pvx-r")
        ip("ip", "link", "set", "pvx-mr", "netns", str(middle))
        ip("ip", "link", "set", "pvx-r", "netns", str(receiver))
        ip("ip", "addr", "add", f"{SENDER_ADDRESS}/24", "dev", "pvx-s")
        ip("ip", "link", "set", "pvx-s", "up")
        ip("ip", "route", "add", "10.77.2.0/24", "via", MIDDLE_SENDER_SIDE)
        for name, address in (("pvx-ms", MIDDLE_SENDER_SIDE), ("pvx-mr", MIDDLE_RECEIVER_SIDE)):
            ip("ip", "addr", "add", f"{address}/24", "dev", name, pid=middle)
            ip("ip", "link", "set", name, "up", pid=middle)
        ip("ip", "link", "set", "lo", "up", pid=middle)
        ip("sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward", pid=middle)
        if self.rate:
            ip("tc", "qdisc", "add", "dev", "pvx-mr", "root", "tbf", "rate", self.rate, "burst", "64kb", "latency",
               "5s", pid=middle)
        ip("ip", "link", "set", "lo", "up", pid=receiver)
        ip("ip", "addr", "add", f"{RECEIVER_ADDRESS}/24", "dev", "pvx-r", pid=receiver)
        ip("ip", "link", "set", "pvx-r", "up", pid=receiver)
        ip("ip", "route", "add", "10.77.1.0/24", "via", MIDDLE_RECEIVER_SIDE, pid=receiver)
        # The receiver's address must be reached through the middle, never
        # through anything else.
        route = subprocess.run(["ip", "route", "get", RECEIVER_ADDRESS], capture_output=True, text=True).stdout
        if "dev pvx-s" not in route.split("\n")[0]:
            raise RuntimeError(f"{RECEIVER_ADDRESS} is not routed through the veth path: {route.strip()}")

    def in_receiver(self, argv):
        return ["nsenter", "-t", str(self.receiver), "-n", *argv]


class GnomeSession:
    """With --wayland: a private headless GNOME session, as the tests start
    theirs. Its folder holds the bus, PipeWire's and mutter's sockets, the
    configuration and the programs' logs. This process's environment then
    points into it (and DISPLAY is gone), so every program started later
    runs in it."""

    PROGRAMS = ("dbus-daemon", "pipewire", "wireplumber", "mutter", "gdbus")

    def __init__(self, children):
        self.children = children
        self.processes = []  # last started last
        self.folder = None
        self.mutter = None

    def gdbus(self, destination, path, method, *arguments):
        return subprocess.run(["gdbus", "call", "--address", self.bus, "--dest", destination, "--object-path", path,
                               "--method", method, *arguments], capture_output=True, text=True).stdout

    def has_owner(self, name):
        return "true" in self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.NameHasOwner", name)

    def spawn(self, argv):
        log = open(f"{self.folder}/{os.path.basename(argv[0])}.log", "w")
        process = self.children.start(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                      env=self.environment, preexec_fn=die_with_parent)
        log.close()
        self.processes.append(process)
        return process

    def start(self):
        for program in self.PROGRAMS:
            if not any(os.access(os.path.join(d, program), os.X_OK) for d in os.environ["PATH"].split(":")):
                raise RuntimeError(f"--wayland needs {program} (scripts/install-deps)")
        self.folder = tempfile.mkdtemp(prefix="pravex-gnome-bench.")
        self.bus = f"unix:path={self.folder}/bus"
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GSETTINGS_BACKEND") and not k.startswith("PIPEWIRE_")}
        env.update(XDG_RUNTIME_DIR=self.folder, DBUS_SESSION_BUS_ADDRESS=self.bus,
                   XDG_CONFIG_HOME=f"{self.folder}/config", GSETTINGS_BACKEND="memory")
        self.environment = env
        self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={self.bus}"])
        wait_for(lambda: "'" in self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.GetId"), 10, "the private session bus")
        self.spawn(["pipewire"])
        wait_for(lambda: os.path.exists(f"{self.folder}/pipewire-0"), 10, "PipeWire")
        self.spawn(["wireplumber"])
        self.mutter = self.spawn(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720"])
        wait_for(lambda: self.has_owner("org.gnome.Mutter.ScreenCast") and
                 self.has_owner("org.gnome.Mutter.DisplayConfig") and
                 os.path.exists(f"{self.folder}/wayland-0"), 20, "mutter's screen cast service")
        env.update(WAYLAND_DISPLAY="wayland-0", XDG_SESSION_TYPE="wayland")
        os.environ.clear()
        os.environ.update(env)

    def stop(self):
        for process in reversed(self.processes):
            self.children.stop(process, signal.SIGTERM, 5)
        self.processes = []
        if self.folder:
            subprocess.run(["rm", "-rf", self.folder])
            self.folder = None


class Window:
    """The steady window: starts warmup seconds after the first frame arrived."""

    def __init__(self, args, pids):
        self.args = args
        self.pids = pids  # name -> pid whose CPU is sampled

    def measure(self):
        time.sleep(self.args.warmup)
        self.start_ns = time.monotonic_ns()
        self.start_cpu = {name: tree_cpu_seconds(pid) for name, pid in self.pids.items() if pid}
        time.sleep(self.args.seconds)
        self.end_ns = time.monotonic_ns()
        self.end_cpu = {name: tree_cpu_seconds(pid) for name, pid in self.pids.items() if pid}

    @property
    def seconds(self):
        return (self.end_ns - self.start_ns) / 1e9

    def cpu(self, name):
        return self.end_cpu.get(name, 0.0) - self.start_cpu.get(name, 0.0)

    def contains(self, monotonic_ns):
        return self.start_ns <= monotonic_ns <= self.end_ns


def summarize(label, window, arrivals, latencies_ms, sizes, sender_cpu, extra):
    frames = len(arrivals)
    per_frame = lambda cpu: cpu * 1000 / frames if frames else None
    return {
        "pipeline": label,
        "frames": frames,
        "windowSeconds": round(window.seconds, 3),
        "fps": frames / window.seconds,
        "cpuMillisecondsPerFrame": per_frame(sender_cpu),
        "latencyP50Milliseconds": percentile(latencies_ms, 0.50),
        "latencyP95Milliseconds": percentile(latencies_ms, 0.95),
        "latencyMaxMilliseconds": max(latencies_ms) if latencies_ms else None,
        "megabitsPerSecond": sum(sizes) * 8 / 1e6 / window.seconds,
        # How far the biggest frame (a key frame, usually) outgrows the rest:
        # on a link just fast enough for the average, it arrives that many
        # frame intervals late.
        "averageFrameBytes": sum(sizes) / len(sizes) if sizes else None,
        "largestFrameBytes": max(sizes) if sizes else None,
        "largestToAverageFrame": max(sizes) * len(sizes) / sum(sizes) if sizes and sum(sizes) else None,
        **{key: per_frame(value) for key, value in extra.items()},
    }


def environment_cores(window):
    """What drawing the pattern cost while the line ran, in cores: the
    pattern program, and the X server or mutter (which also answers the
    capture)."""
    return {"patternCores": window.cpu("pattern") / window.seconds, "xServerCores": window.cpu("x") / window.seconds}


def compositor_cpu(ctx, window):
    """The display server's CPU time in the window, for summarize: the X
    server's, or with --wayland mutter's."""
    key = "mutterCpuMillisecondsPerFrame" if ctx.session else "xServerCpuMillisecondsPerFrame"
    return {key: window.cpu("x")}


def limit_port(port):
    """With --link on the loopback: the stream to this port goes through the bucket."""
    if not os.environ.get("PRAVEX_BENCH_LINK") or os.environ.get("PRAVEX_BENCH_VETH"):
        return
    subprocess.run(["tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                    "match", "ip", "dport", str(port), "0xffff", "flowid", "1:10"], check=True)


def run_pravex(ctx, width, height, adapt=None):
    out = ctx.out
    tag = f"pravex-{width}x{height}-{ctx.run}" + (f"-adapt-{adapt}" if adapt else "")
    # On the veth path the receiver's end runs in the receiver's namespace.
    there = ctx.veth.in_receiver if ctx.veth else (lambda argv: argv)
    frame_log = f"{out}/{tag}-frames.log"
    snapshot = f"{out}/{tag}-snapshot.png"
    receiver_log = f"{out}/{tag}-receiver.log"
    sender_log = f"{out}/{tag}-sender.log"
    sender_stats = f"{out}/{tag}-sender.json"
    recording = f"{out}/{tag}-stream.rec"
    port = free_port()
    argv = [ctx.receiver, "--listen", f"127.0.0.1:{port}", "--metrics", METRICS[f"{width}x{height}"],
            "--frame-log", frame_log, "--snapshot", snapshot, "--stats-json", f"{out}/{tag}-receiver.json"]
    if ctx.args.sink == "count":
        argv.append("--no-decode")
    children = ctx.children
    with open(receiver_log, "w") as log:
        receiver = children.start(there(argv), stdout=log, stderr=subprocess.STDOUT)
    wait_for(lambda: "Listening on" in read(receiver_log), 10, "the receiver to listen")
    tap_port = free_port()
    limit_port(tap_port)
    tap = children.start(there([ctx.change_latency, "tap", str(tap_port), str(port), recording]),
                         stdout=subprocess.PIPE)
    line_from(tap, "listening", 10, "the stream tap")
    relay = None
    target = f"127.0.0.1:{tap_port}"
    if ctx.veth:
        relay_port = free_port()
        relay = children.start(there([sys.executable, f"{HERE}/tcp_relay.py", RECEIVER_ADDRESS, str(relay_port),
                                      str(tap_port)]), stdout=subprocess.PIPE)
        line_from(relay, "listening", 10, "the relay in front of the tap")
        target = f"{RECEIVER_ADDRESS}:{relay_port}"
    with open(sender_log, "w") as log:
        sender = children.start([ctx.sender, "--headless", "--connect", target, "--stats-json", sender_stats]
                                + ([f"--adapt={adapt}"] if adapt else []), stdout=log, stderr=subprocess.STDOUT)
    ctx.load.start()
    wait_for(lambda: "[Sender] Starting capture" in read(sender_log), 30, "the sender to start capturing")

    if ctx.session:
        # "Virtual display 1 is mutter's monitor Meta-2 ("...", 1920x1080); ..."
        monitor = wait_for(lambda: re.search(r"is mutter's monitor (\S+) \(\"[^\"]*\", (\d+)x(\d+)\)",
                                             read(sender_log)), 10, "the virtual display")
        connector, mw, mh = monitor.group(1), int(monitor.group(2)), int(monitor.group(3))
        if (mw, mh) != (width, height):
            raise RuntimeError(f"the virtual display is {mw}x{mh}, not {width}x{height}")
        pattern = start_wayland_pattern(ctx, connector, width, height)
    else:
        def monitor():
            listing = subprocess.run(["xrandr", "--listmonitors"], capture_output=True, text=True).stdout
            m = re.search(r"Tessaly\S*\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)", listing)
            return m and tuple(int(v) for v in m.groups())

        mw, mh, mx, my = wait_for(monitor, 10, "the virtual display")
        if (mw, mh) != (width, height):
            raise RuntimeError(f"the virtual display is {mw}x{mh}, not {width}x{height}")
        pattern = children.start([ctx.pattern, "--geometry", f"{mw}x{mh}+{mx}+{my}", "--fps",
                                  str(FRAMES_PER_SECOND), "--time-code"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        line_from(pattern, "ready", 10, "the test pattern")
    wait_for(lambda: "[Receiver] Frame " in read(receiver_log), 30, "the first frame at the receiver")

    window = Window(ctx.args, {"sender": sender.pid, "sink": receiver.pid, "x": ctx.x_pid, "pattern": pattern.pid})
    window.measure()
    # A fresh key frame, after the window, for the snapshot: it shows what
    # the stream carried while the pattern ran.
    asked = time.monotonic_ns()
    receiver.send_signal(signal.SIGUSR1)

    def fresh_key_frame():
        for line in read(frame_log).splitlines():
            fields = line.split()
            if len(fields) == 6 and fields[5] == "1" and int(fields[3]) > asked:
                return True
        return False

    wait_for(fresh_key_frame, 60, "the key frame asked for")

    # Then the screen stops changing: what the sender costs while it waits.
    idle = None
    if ctx.args.idle_seconds > 0:
        ctx.load.stop()
        children.stop(pattern)
        time.sleep(IDLE_SETTLE_SECONDS)
        idle_start_ns, idle_start_cpu = time.monotonic_ns(), tree_cpu_seconds(sender.pid)
        time.sleep(ctx.args.idle_seconds)
        idle_end_ns, idle_end_cpu = time.monotonic_ns(), tree_cpu_seconds(sender.pid)
        idle = (idle_start_ns, idle_end_ns, idle_end_cpu - idle_start_cpu)
    children.stop(sender, signal.SIGINT)
    children.stop(receiver, signal.SIGTERM)
    children.stop(tap)
    if relay:
        children.stop(relay)
    children.stop(pattern)
    ctx.load.stop()

    arrivals, latencies, sizes = [], [], []
    idle_frames = 0
    for line in read(frame_log).splitlines():
        if line.startswith("#"):
            continue
        index, captured, encoded, arrived, size, key = (int(v) for v in line.split())
        if window.contains(arrived):
            arrivals.append(arrived)
            latencies.append((arrived - captured) / 1e6)
            sizes.append(size)
        if idle and idle[0] <= arrived <= idle[1]:
            idle_frames += 1

    # The stream must be the real capture of the pattern, not the synthetic source.
    problems = []
    sender_text = read(sender_log)
    if "Screen capture could not start" in sender_text:
        problems.append("the sender fell back to the synthetic source")
    check = subprocess.run([ctx.pattern_match, snapshot, "20", f"{width}x{height}"], capture_output=True, text=True)
    verdict = (check.stdout + check.stderr).strip()
    if check.returncode != 0:
        problems.append(f"the snapshot does not show the test pattern ({verdict})")
    label = "pravex -> pravex-receiver" + (" --no-decode" if ctx.args.sink == "count" else "")
    if adapt:
        label += f" (adaptation {adapt})"
    result = summarize(label, window, arrivals, latencies, sizes, window.cpu("sender"),
                       {"sinkCpuMillisecondsPerFrame": window.cpu("sink"), **compositor_cpu(ctx, window)})
    result["check"] = verdict
    result["problems"] = problems
    result.update(environment_cores(window))
    if idle:
        seconds = (idle[1] - idle[0]) / 1e9
        result["idleCpuPercentOfACore"] = idle[2] * 100 / seconds
        result["idleFramesPerSecond"] = idle_frames / seconds
    send_rate = re.search(r"Send Rate: (.*)", sender_text)
    result["senderSendRate"] = send_rate.group(1).strip() if send_rate else None

    read_change_latency(ctx, "read", recording, window, width, height, result, problems)
    try:
        statistics = json.loads(read(sender_stats))
    except ValueError:
        statistics = {}
    stages = statistics.get("frameStages", {})
    result["stagesP50Milliseconds"] = {name: round(v["p50Milliseconds"], 2) for name, v in stages.items()}
    result["adaptation"] = adapt
    for key in SENDER_END_KEYS:
        result[key] = statistics.get(key)
    try:
        os.remove(recording)
    except OSError:
        pass
    return result


def ffmpeg_command(ctx, width, height, x, port):
    rate = bit_rate(width, height)
    return [
        "ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-debug_ts",
        "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(FRAMES_PER_SECOND),
        "-video_size", f"{width}x{height}", "-i", f"{ctx.display}+{x},0",
        # Every grabbed frame is encoded once, with the grab time as its timestamp.
        "-copyts", "-fps_mode", "passthrough",
        # Full-range RGB to limited-range BT.709 4:2:0, as the sender converts.
        "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "yuv420p",
        "-color_range", "tv", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
        "-c:v", "libx265", "-threads", "1", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "main",
        "-b:v", str(rate), "-g", str(KEY_FRAME_INTERVAL), "-keyint_min", "1", "-forced-idr", "1",
        "-x265-params", X265_PARAMS + (":pools=none" if ctx.args.load else ""),
        "-flush_packets", "1", "-f", "hevc", f"tcp://127.0.0.1:{port}",
    ]


def run_ffmpeg(ctx, width, height):
    out = ctx.out
    tag = f"ffmpeg-{width}x{height}-{ctx.run}"
    children = ctx.children
    # Beside the main screen, like the virtual display.
    x = 1920
    subprocess.run(["xrandr", "--fb", f"{x + width}x{max(height, 1080)}"], check=True)
    pattern = children.start([ctx.pattern, "--geometry", f"{width}x{height}+{x}+0", "--fps",
                              str(FRAMES_PER_SECOND)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line_from(pattern, "ready", 10, "the test pattern")
    port = free_port()
    sink_result = f"{out}/{tag}-sink.json"
    sink = start_sink(ctx, port, sink_result)
    ctx.load.start()
    command = ffmpeg_command(ctx, width, height, x, port)
    ctx.reference_commands[f"{width}x{height}"] = command
    with open(f"{out}/{tag}.log", "w") as log:
        ffmpeg = children.start(command, stdout=subprocess.DEVNULL, stderr=log)
    line_from(sink, "first", 30, "the first access unit at the sink")

    window = measure_reference(ctx, ffmpeg, sink, pattern)

    units = json.loads(read(sink_result))
    grabs = [int(v) for v in re.findall(r"demuxer -> ist_index:\d+ type:video .*?pkt_pts:(-?\d+)",
                                        read(f"{out}/{tag}.log"))]
    problems = []
    if len(units["bytes"]) > len(grabs):
        problems.append(f"{len(units['bytes'])} access units but {len(grabs)} grabs")
    arrivals, latencies, sizes = [], [], []
    # No B-frames, no lookahead, nothing dropped: the i-th access unit is the i-th grab.
    for i, (realtime, monotonic, size) in enumerate(
            zip(units["arrivalRealtimeNs"], units["arrivalMonotonicNs"], units["bytes"])):
        if window.contains(monotonic):
            arrivals.append(monotonic)
            if i < len(grabs):
                latencies.append((realtime - grabs[i] * 1000) / 1e6)
            sizes.append(size)
    result = summarize("ffmpeg x11grab -> libx265 -> TCP", window, arrivals, latencies, sizes,
                       window.cpu("sender"),
                       {"sinkCpuMillisecondsPerFrame": window.cpu("sink"), **compositor_cpu(ctx, window)})
    result["problems"] = problems
    result.update(environment_cores(window))
    return result


def start_wayland_pattern(ctx, connector, width, height):
    """pravex-wayland-pattern --time-code fullscreen on the connector; once
    its first full-size picture is up."""
    pattern = ctx.children.start([ctx.wayland_pattern, "--output", connector, "--fps", str(FRAMES_PER_SECOND),
                                  "--time-code"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line_from(pattern, f"fullscreen {width}x{height} on {connector}", 10, "the test pattern")
    return pattern


def gstreamer_command(ctx, width, height, node, port):
    rate = bit_rate(width, height)
    return [
        "gst-launch-1.0", "-q", "-e",
        "pipewiresrc", f"path={node}", "!",
        # The consumer's caps give the virtual monitor its size and refresh.
        f"video/x-raw,width={width},height={height},max-framerate={FRAMES_PER_SECOND}/1", "!",
        # BGRx to limited-range BT.709 4:2:0, as the sender converts.
        "videoconvert", "!", "video/x-raw,format=I420,colorimetry=bt709", "!",
        # mutter's stream has a variable rate (0/1); x265's rate control
        # counts the sender's 60 a second.
        "capssetter", f"caps=video/x-raw,framerate={FRAMES_PER_SECOND}/1", "!",
        "x265enc", "speed-preset=ultrafast", "tune=zerolatency", f"bitrate={rate // 1000}",
        f"key-int-max={KEY_FRAME_INTERVAL}", "log-level=error",
        "option-string=repeat-headers=1:open-gop=0:bframes=0:rc-lookahead=0:min-keyint=1"
        + (":pools=none" if ctx.args.load else ""), "!",
        "h265parse", "!", "video/x-h265,stream-format=byte-stream,alignment=au", "!",
        # Sent as soon as encoded, as the sender does (no waiting for a clock).
        "tcpclientsink", "host=127.0.0.1", f"port={port}", "sync=false",
    ]


def run_gstreamer(ctx, width, height):
    out = ctx.out
    tag = f"gstreamer-{width}x{height}-{ctx.run}"
    children = ctx.children
    monitor_tool = children.start([ctx.virtual_monitor], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(f"{out}/{tag}-monitor.log", "w"))
    node = line_matching(monitor_tool, r"node (\d+)", 15, "the virtual monitor").group(1)
    port = free_port()
    sink_result = f"{out}/{tag}-sink.json"
    recording = f"{out}/{tag}-stream.rec"
    sink = start_sink(ctx, port, sink_result, ["--record", recording])
    command = gstreamer_command(ctx, width, height, node, port)
    ctx.reference_commands[f"{width}x{height}"] = command
    with open(f"{out}/{tag}.log", "w") as log:
        gst = children.start(command, stdout=log, stderr=subprocess.STDOUT)
    monitor = line_matching(monitor_tool, r"monitor (\S+) (\d+)x(\d+)", 15, "the virtual monitor's connector")
    connector, mw, mh = monitor.group(1), int(monitor.group(2)), int(monitor.group(3))
    if (mw, mh) != (width, height):
        raise RuntimeError(f"the virtual monitor is {mw}x{mh}, not {width}x{height}")
    pattern = start_wayland_pattern(ctx, connector, width, height)
    ctx.load.start()
    line_from(sink, "first", 30, "the first access unit at the sink")

    window = measure_reference(ctx, gst, sink, pattern)
    monitor_tool.stdin.close()
    children.stop(monitor_tool)

    problems = []
    try:
        units = json.loads(read(sink_result))
    except ValueError:
        units = {"arrivalMonotonicNs": [], "bytes": []}
        problems.append(f"the sink wrote no result (gst-launch: {read(f'{out}/{tag}.log').strip()[-300:]})")
    arrivals, sizes = [], []
    for monotonic, size in zip(units["arrivalMonotonicNs"], units["bytes"]):
        if window.contains(monotonic):
            arrivals.append(monotonic)
            sizes.append(size)
    result = summarize("GStreamer pipewiresrc -> x265enc -> TCP", window, arrivals, [], sizes, window.cpu("sender"),
                       {"sinkCpuMillisecondsPerFrame": window.cpu("sink"), **compositor_cpu(ctx, window)})
    result["problems"] = problems
    result.update(environment_cores(window))
    figures = read_change_latency(ctx, "read-annexb", recording, window, width, height, result, problems)
    # The pattern's time code read back: the stream was the monitor's picture.
    if not figures.get("changesInWindow"):
        problems.append("the stream showed no change of the test pattern")
    try:
        os.remove(recording)
    except OSError:
        pass
    return result


def run_alone(ctx, width, height):
    ctx.load.start()
    try:
        completed = subprocess.run(
            [ctx.encoder_bench, "--size", f"{width}x{height}", "--warmup", str(ctx.args.warmup), "--seconds",
             str(ctx.args.seconds), "--max-fps", str(FRAMES_PER_SECOND), "--json"],
            capture_output=True, text=True)
    finally:
        ctx.load.stop()
    if completed.returncode != 0:
        raise RuntimeError(f"bench_encoder_pattern failed: {completed.stderr.strip()}")
    figures = json.loads(completed.stdout.strip().splitlines()[-1])
    return {
        "pipeline": "libx265 alone (EncoderService)",
        "frames": figures["frames"],
        "windowSeconds": figures["windowSeconds"],
        "fps": figures["fps"],
        "cpuMillisecondsPerFrame": figures["cpuMillisecondsPerFrame"],
        "latencyP50Milliseconds": figures["latencyP50Milliseconds"],
        "latencyP95Milliseconds": figures["latencyP95Milliseconds"],
        "megabitsPerSecond": figures["megabitsPerSecond"],
        "problems": [],
    }


def median_run(rows):
    """The run with the median frame rate (the lower of two), with every
    run's frame rate beside it."""
    ordered = sorted(rows, key=lambda row: row["fps"])
    chosen = dict(ordered[(len(ordered) - 1) // 2])
    chosen["fpsOfEachRun"] = [round(row["fps"], 1) for row in rows]
    return chosen


def number(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


STAGES = ("grab", "conversion", "captureHandoff", "encodeQueueWait", "encode", "sendQueueWait")


def environment(row):
    if "patternCores" not in row:
        return "-"
    return f"{row['patternCores']:.2f} + {row['xServerCores']:.2f}"


def frame_sizes(row):
    if row.get("largestToAverageFrame") is None:
        return "-"
    return (f"{row['largestToAverageFrame']:.1f} ({row['largestFrameBytes'] / 1024:.0f} KiB ÷ "
            f"{row['averageFrameBytes'] / 1024:.1f} KiB)")


def size_cell(size, row):
    """The size, and with --adapt which of the sender's settings the row ran."""
    return size.replace('x', '×') + (f" (adaptation {row['adaptation']})" if row.get("adaptation") else "")


def capture_latency(row, key, digits=0):
    """Capture to arrival; "n/a" for a line without capture times on our clock."""
    if row.get(key) is None and row["pipeline"].startswith("GStreamer"):
        return "n/a"
    return number(row.get(key), digits)


def new_pictures(row):
    """Frames a second that showed the pattern changed: the frames less those
    that repeat the picture before them (a pipeline may encode a buffer that
    brought no new picture)."""
    changes = row.get("changes", {}).get("changesInWindow")
    return "-" if changes is None else number(changes / row["windowSeconds"])


def table(results, compositor="X"):
    """compositor: "X", or "mutter", whose CPU per frame then has a column of its own."""
    mutter = compositor == "mutter"
    lines = ["| size | pipeline | fps | " + ("new pictures/s | " if mutter else "") + "÷ alone | CPU ms/frame | "
             + ("mutter CPU ms/frame | " if mutter else "")
             + "p50 ms | p95 ms | max ms | change p50 ms | change p95 ms "
             f"| Mbit/s | largest ÷ average frame | pattern + {compositor} cores | fps of each run |",
             "|---|---|---:|" + ("---:|" if mutter else "") + "---:|---:|" + ("---:|" if mutter else "")
             + "---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for size, rows in results.items():
        alone = next((r["fps"] for r in rows if r["pipeline"].startswith("libx265 alone")), None)
        for row in rows:
            ratio = row["fps"] / alone if alone else None
            lines.append(f"| {size.replace('x', '×')} | {row['pipeline']} | {number(row['fps'])} | "
                         + (f"{new_pictures(row)} | " if mutter else "")
                         + f"{number(ratio, 2)} | {number(row['cpuMillisecondsPerFrame'])} | "
                         + (f"{number(row.get('mutterCpuMillisecondsPerFrame'))} | " if mutter else "")
                         + f"{capture_latency(row, 'latencyP50Milliseconds')} | "
                         f"{capture_latency(row, 'latencyP95Milliseconds')} | "
                         f"{capture_latency(row, 'latencyMaxMilliseconds')} | "
                         f"{number(row.get('changeToArrivalP50Milliseconds'), 0)} | "
                         f"{number(row.get('changeToArrivalP95Milliseconds'), 0)} | "
                         f"{number(row['megabitsPerSecond'], 0)} | {frame_sizes(row)} | {environment(row)} | "
                         f"{' '.join(str(fps) for fps in row.get('fpsOfEachRun', []))} |")
    idle = [(size, row) for size, rows in results.items() for row in rows if "idleCpuPercentOfACore" in row]
    if idle:
        lines += ["", "A pravex sender while the screen does not change (no other load):", "",
                  "| size | CPU % of a core | frames per second |", "|---|---:|---:|"]
        for size, row in idle:
            lines.append(f"| {size_cell(size, row)} | {number(row['idleCpuPercentOfACore'], 2)} | "
                         f"{number(row['idleFramesPerSecond'], 1)} |")
    staged = [(size, row) for size, rows in results.items() for row in rows if row.get("stagesP50Milliseconds")]
    if staged:
        lines += ["", "Where a pravex frame's time goes (sender's statistics, p50 ms over its last frames):", "",
                  "| size | " + " | ".join(STAGES) + " |", "|---|" + "---:|" * len(STAGES)]
        for size, row in staged:
            stages = row["stagesP50Milliseconds"]
            lines.append(f"| {size_cell(size, row)} | " + " | ".join(number(stages.get(s), 1) for s in STAGES) + " |")
    return "\n".join(lines)


def quantity(value, scale=1.0, digits=1):
    """A figure from the sender's statistics, "-" when it is missing."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return "-"
    return number(value / scale, digits)


SENDER_END_HEADINGS = ("kernel unsent KiB", "kernel queued KiB", "link delivery Mbit/s", "adaptation changes",
                       "scale", "bit rate Mbit/s")


def sender_end_cells(row):
    return [quantity(row.get("kernelUnsentBytes"), 1024), quantity(row.get("kernelQueuedBytes"), 1024),
            quantity(row.get("linkDeliveryRateBps"), 1e6, 2), quantity(row.get("adaptationChanges"), digits=0),
            quantity(row.get("streamScale"), digits=2), quantity(row.get("targetBitrateBps"), 1e6, 2)]


def sender_end_text(row):
    return ", ".join(f"{heading} {cell}" for heading, cell in zip(SENDER_END_HEADINGS, sender_end_cells(row)))


def details(row, show_sender):
    """The line printed as each run ends; with show_sender the sender's state
    when it ended comes last, its scale and bit rate at the very end."""
    hidden = {"pipeline", "problems", "adaptation", *SENDER_END_KEYS}
    text = ", ".join(f"{k} {number(v) if isinstance(v, float) else v}" for k, v in row.items() if k not in hidden)
    if show_sender and "streamScale" in row:
        text += ", " + sender_end_text(row)
    return text


def sender_table(results):
    lines = ["The pravex sender when it ended (its statistics):", "",
             "| size | pipeline | " + " | ".join(SENDER_END_HEADINGS) + " |",
             "|---|---|" + "---:|" * len(SENDER_END_HEADINGS)]
    for size, rows in results.items():
        for row in rows:
            if "streamScale" in row:
                lines.append(f"| {size.replace('x', '×')} | {row['pipeline']} | " + " | ".join(sender_end_cells(row))
                             + " |")
    return "\n".join(lines)


# The rows of --latency-table: a label and the options of that row's run.
LATENCY_TABLE_SIZE = "1920x1080"
LATENCY_TABLE_ROWS = (
    ("no limit", []),
    ("2mbit, loopback", ["--link", "2mbit"]),
    ("1mbit, loopback", ["--link", "1mbit"]),
    ("2mbit, veth", ["--path", "veth", "--link", "2mbit"]),
    ("1mbit, veth", ["--path", "veth", "--link", "1mbit"]),
    ("no limit, busy machine (--load)", ["--load"]),
)


def latency_table(size, measured):
    """measured: (row label, that run's pravex rows or None when it failed)."""
    headings = ("link", "adaptation", "fps", "p50 ms", "p95 ms", "max ms", "change p50 ms", "change p95 ms",
                "arrived Mbit/s") + SENDER_END_HEADINGS
    lines = [f"Pravex at {size.replace('x', '×')}: capture to arrival (p50, p95, max), change to arrival, and the "
             "sender's state when it ended", "",
             "| " + " | ".join(headings) + " |", "|---|---|" + "---:|" * (len(headings) - 2)]
    for label, rows in measured:
        if not rows:
            lines.append(f"| {label} | failed |" + " - |" * (len(headings) - 2))
            continue
        for row in rows:
            cells = [label, row.get("adaptation") or "as built", number(row.get("fps")),
                     number(row.get("latencyP50Milliseconds"), 0), number(row.get("latencyP95Milliseconds"), 0),
                     number(row.get("latencyMaxMilliseconds"), 0),
                     number(row.get("changeToArrivalP50Milliseconds"), 0),
                     number(row.get("changeToArrivalP95Milliseconds"), 0),
                     number(row.get("megabitsPerSecond"), 2), *sender_end_cells(row)]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def sender_has_adapt(sender):
    """Whether this pravex takes --adapt (its usage names it)."""
    try:
        usage = subprocess.run([sender, "--help"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "--adapt" in usage.stdout + usage.stderr


def run_latency_table(args, build, size):
    """Each row its own run of this script (a namespace of its own where it
    has a link), with a JSON result; then the combined table."""
    adapt = args.adapt or "both"
    if not sender_has_adapt(f"{build}/src/app/pravex"):
        print("   this pravex has no --adapt option: each row runs once, with the sender as built", flush=True)
        adapt = None
    out = tempfile.mkdtemp(prefix="pravex-latency-table.")
    measured = []
    failed = False
    for index, (label, options) in enumerate(LATENCY_TABLE_ROWS):
        result_file = f"{out}/row-{index}.json"
        argv = [sys.executable, os.path.abspath(__file__), "--build", build, "--sizes", size, "--only", "pravex",
                "--seconds", f"{args.seconds:g}", "--warmup", f"{args.warmup:g}", "--sink", args.sink,
                "--repeat", str(args.repeat), "--idle-seconds", "0", "--json", result_file, *options]
        if adapt:
            argv += ["--adapt", adapt]
        print(f"== latency table, {label}: {' '.join(argv[2:])}", flush=True)
        status = subprocess.call(argv)
        try:
            rows = json.loads(read(result_file)).get(size)
        except ValueError:
            rows = None
        if status != 0 or not rows:
            failed = True
            print(f"   FAILED: the row {label} (status {status})", flush=True)
        measured.append((label, rows))
    print()
    print(latency_table(size, measured))
    print()
    print("Loopback rows: the token bucket is on the sender's own loopback, for the stream's hop to the tap only; "
          "veth rows: in a middle namespace, toward the receiver. A row whose picture check fails at the low rate "
          "still shows its figures.")
    if failed:
        print("FAILED: a row above did not complete", file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="build directory")
    parser.add_argument("--sizes", help="comma-separated, of " + ", ".join(METRICS) + " (default all; "
                        f"--latency-table: {LATENCY_TABLE_SIZE})")
    parser.add_argument("--seconds", type=float, default=6, help="steady window per line (default 6)")
    parser.add_argument("--warmup", type=float, default=2, help="after the first frame arrived (default 2)")
    parser.add_argument("--sink", choices=("count", "decode"), default="count")
    parser.add_argument("--only", help="which lines (default all three: pravex,ffmpeg,alone; with --wayland "
                        "pravex,gstreamer,alone)")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each line, taken in turn (default 1)")
    parser.add_argument("--load", action="store_true", help="one busy loop per core while each line runs")
    parser.add_argument("--idle-seconds", type=float, default=5,
                        help="then the pattern closes: the sender's cost on an unchanged screen (0: skip)")
    parser.add_argument("--link", help="a tc rate (e.g. 2mbit): loopback limited to it, in a private namespace")
    parser.add_argument("--path", choices=("loopback", "veth"), default="loopback",
                        help="veth: sender and receiver in namespaces of their own, joined through a middle one "
                             "(where --link limits the way to the receiver)")
    parser.add_argument("--adapt", choices=("on", "off", "both"),
                        help="the sender's --adapt=on|off; both: each pravex line twice, off then on "
                             "(default: no option passed)")
    parser.add_argument("--wayland", action="store_true",
                        help="in a private headless GNOME session (mutter) instead of an X server; the reference "
                             "is then GStreamer from the same kind of virtual monitor (default size 1920x1080)")
    parser.add_argument("--latency-table", action="store_true",
                        help="pravex at one size, adaptation off and on: no limit, 2mbit and 1mbit on loopback "
                             "and on veth, no limit with --load; one run per row, then one Markdown table")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.link and not re.fullmatch(r"[0-9]+(\.[0-9]+)?[kmg]?bit", args.link):
        parser.error("--link takes a rate such as 2mbit or 500kbit")
    if args.wayland and (args.latency_table or args.path != "loopback"):
        parser.error("--wayland goes with neither --latency-table nor --path veth")
    lines = ("pravex", "gstreamer", "alone") if args.wayland else ("pravex", "ffmpeg", "alone")
    args.only = args.only or ",".join(lines)
    if not set(args.only.split(",")) <= set(lines):
        parser.error("--only takes " + ", ".join(lines) + (" with --wayland" if args.wayland else ""))
    if args.latency_table:
        if args.link or args.path != "loopback" or args.load:
            parser.error("--latency-table chooses --link, --path and --load for each row itself")
        table_sizes = [s for s in (args.sizes or LATENCY_TABLE_SIZE).split(",") if s]
        if len(table_sizes) != 1 or table_sizes[0] not in METRICS:
            parser.error("--latency-table takes one size, of " + ", ".join(METRICS))
        return run_latency_table(args, build, table_sizes[0])
    args.sizes = args.sizes or ("1920x1080" if args.wayland else ",".join(METRICS))
    if args.path == "veth":
        marker = args.link or "unlimited"
        if os.environ.get("PRAVEX_BENCH_VETH") != marker:
            # The same benchmark again, inside a network namespace of its own
            # (the sender's), which then builds the path to the receiver's.
            os.environ["PRAVEX_BENCH_VETH"] = marker
            os.environ["PRAVEX_BENCH_STARTED_IN"] = os.readlink("/proc/self/ns/net")
            return subprocess.call(["unshare", "-n", "--fork", sys.executable, os.path.abspath(__file__),
                                    *sys.argv[1:]])
    elif args.link and os.environ.get("PRAVEX_BENCH_LINK") != args.link:
        # The same benchmark again, inside a network namespace of its own
        # whose loopback is the slow link.
        setup = ("ip link set lo up && ip link set lo mtu 1500 && "
                 "tc qdisc add dev lo root handle 1: htb default 20 && "
                 "tc class add dev lo parent 1: classid 1:10 htb rate 10gbit && "
                 "tc class add dev lo parent 1: classid 1:20 htb rate 10gbit && "
                 f"tc qdisc add dev lo parent 1:10 handle 10: tbf rate {args.link} burst 64kb latency 5s && "
                 "exec \"$@\"")
        os.environ["PRAVEX_BENCH_LINK"] = args.link
        return subprocess.call(["unshare", "-n", "--fork", "sh", "-c", setup, "sh", sys.executable,
                                os.path.abspath(__file__), *sys.argv[1:]])
    sizes = [s for s in args.sizes.split(",") if s]
    for size in sizes:
        if size not in METRICS:
            parser.error(f"unknown size {size}")
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    only = set(args.only.split(","))

    class Context:
        pass

    ctx = Context()
    ctx.args = args
    ctx.sender = f"{build}/src/app/pravex"
    ctx.receiver = f"{build}/tools/receiver/pravex-receiver"
    ctx.pattern = f"{build}/tools/pattern/pravex-pattern"
    ctx.pattern_match = f"{build}/bench/pipeline/bench_pattern_match"
    ctx.encoder_bench = f"{build}/bench/encoder/bench_encoder_pattern"
    ctx.change_latency = f"{build}/bench/pipeline/bench_change_latency"
    ctx.wayland_pattern = f"{build}/tools/wayland-pattern/pravex-wayland-pattern"
    ctx.virtual_monitor = f"{build}/bench/gnome/bench_gnome_virtual_monitor"
    programs = [ctx.sender, ctx.receiver, ctx.pattern_match, ctx.encoder_bench, ctx.change_latency]
    programs += [ctx.wayland_pattern, ctx.virtual_monitor] if args.wayland else [ctx.pattern]
    for program in programs:
        if not os.access(program, os.X_OK):
            sys.exit(f"missing {program}: cmake --build --preset release --target pravex pravex-receiver "
                     + ("pravex-wayland-pattern bench_gnome_virtual_monitor " if args.wayland else "pravex-pattern ")
                     + "bench_pattern_match bench_encoder_pattern bench_change_latency")
    if args.wayland and not any(os.access(os.path.join(d, "gst-launch-1.0"), os.X_OK)
                                for d in os.environ["PATH"].split(":")):
        sys.exit("--wayland needs gst-launch-1.0 with pipewiresrc, x265enc and h265parse (scripts/install-deps)")
    if args.adapt and not sender_has_adapt(ctx.sender):
        sys.exit(f"{ctx.sender} has no --adapt option: run without --adapt")
    ctx.adapt_modes = {None: (None,), "on": ("on",), "off": ("off",), "both": ("off", "on")}[args.adapt]
    show_sender = args.adapt is not None or args.path == "veth"
    ctx.out = tempfile.mkdtemp(prefix="pravex-pipeline.")
    ctx.children = Children()
    ctx.load = Load(ctx.children, args.load)
    ctx.veth = None
    if args.path == "veth":
        ctx.veth = VethPath(ctx.children, args.link)
        try:
            ctx.veth.setup()
        except BaseException:
            ctx.children.stop_all()
            raise
    ctx.reference_commands = {}
    ctx.session = None
    if args.wayland:
        ctx.session = GnomeSession(ctx.children)
        try:
            ctx.session.start()
        except BaseException:
            ctx.session.stop()
            ctx.children.stop_all()
            raise
        ctx.x_pid = ctx.session.mutter.pid
    else:
        ctx.display = subprocess.run([f"{ROOT}/scripts/xserver", "start"], capture_output=True, text=True,
                                     check=True).stdout.strip()
        os.environ["DISPLAY"] = ctx.display
        ctx.x_pid = x_server_pid(ctx.display)

    print(f"== whole pipeline, {args.warmup:g} s warm-up + {args.seconds:g} s steady window per line, sinks "
          f"{'decode' if args.sink == 'decode' else 'do not decode'}"
          f"{', one busy loop per core' if args.load else ''}"
          f"{f', loopback limited to {args.link}' if args.link and not ctx.veth else ''}"
          f"{', veth path through a middle namespace' if ctx.veth else ''}"
          f"{f', limited to {args.link} toward the receiver' if args.link and ctx.veth else ''}"
          f"{f', sender --adapt {args.adapt}' if args.adapt else ''}"
          f"{', in a private headless GNOME session (mutter)' if ctx.session else ''} (logs in {ctx.out})")
    print(f"   before: {load_text()}", flush=True)
    results = {}
    failed = False
    try:
        for size in sizes:
            width, height = (int(v) for v in size.split("x"))
            runs = {}
            for ctx.run in range(1, args.repeat + 1):
                for name, run in (("pravex", run_pravex), ("ffmpeg", run_ffmpeg), ("gstreamer", run_gstreamer),
                                  ("alone", run_alone)):
                    if name not in only:
                        continue
                    for adapt in ctx.adapt_modes if name == "pravex" else (None,):
                        row = run(ctx, width, height, adapt) if adapt else run(ctx, width, height)
                        runs.setdefault(name + (f"-{adapt}" if adapt else ""), []).append(row)
                        print(f"   {size} {row['pipeline']}: {details(row, show_sender)}", flush=True)
                        for problem in row["problems"]:
                            print(f"   FAILED: {problem}", flush=True)
                            failed = True
            results[size] = [median_run(rows) for rows in runs.values()]
    finally:
        if ctx.session:
            ctx.children.stop_all(keep=ctx.session.processes)
            ctx.session.stop()
        else:
            ctx.children.stop_all()
            subprocess.run([f"{ROOT}/scripts/xserver", "stop", ctx.display], capture_output=True)
    print(f"   after: {load_text()}")
    print()
    print(table(results, "mutter" if ctx.session else "X"))
    print()
    if show_sender and any("streamScale" in row for rows in results.values() for row in rows):
        print(sender_table(results))
        print()
    if ctx.reference_commands:
        size, command = next(reversed(ctx.reference_commands.items()))
        print(f"{'GStreamer' if ctx.session else 'ffmpeg'} ({size}): {' '.join(command)}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if failed:
        print("FAILED: a line above does not measure what it claims", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
