// A virtual monitor of mutter's whose stream someone else consumes: for the
// Wayland benchmark's reference pipeline (GStreamer's pipewiresrc).
//
//   bench_gnome_virtual_monitor
//
// Makes the monitor as our display backend does (org.gnome.Mutter.ScreenCast:
// CreateSession, RecordVirtual with the pointer as metadata and shown as a
// real monitor, Start) on the session bus, but does not connect to its
// PipeWire stream: the consumer that connects gives the monitor its size.
// Prints, each on a line of its own and flushed:
//
//   node N                   once PipeWireStreamAdded named the stream's node
//   monitor CONNECTOR WxH    once a monitor that was not there before is in
//                            DisplayConfig.GetCurrentState with a current mode
//                            (again whenever its size changes)
//
// Keeps the session (it belongs to this program's D-Bus connection) until
// SIGTERM or SIGINT, or until standard input closes; then stops it and exits
// with status 0. Anything that fails before: one line on standard error and
// status 1. mutter closing the session: one line, status 1.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "gnome/dbus_connection.hpp"
#include "gnome/display_config.hpp"

namespace {

constexpr const char* kProgram = "bench_gnome_virtual_monitor";
constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* screenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* sessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* streamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr auto nodeTimeout = std::chrono::seconds(10);
constexpr int pollMilliseconds = 50;

int failWith(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
    return 1;
}

// Set on the connection's thread, read on the main one.
struct Signals {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint32_t> node;
    bool closed = false;
};

} // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s (no arguments)\n", kProgram);
        return 2;
    }
    // SIGTERM and SIGINT arrive through a descriptor, so that the session is
    // always stopped.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signalFd = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signalFd < 0) return failWith("signalfd failed");

    auto opened = pravex::gnome::DBusConnection::open();
    if (!opened) return failWith("no session bus: " + opened.error().description());
    auto& bus = **opened;

    auto before = pravex::gnome::currentMonitors(bus);
    if (!before) return failWith("GetCurrentState failed: " + before.error().description());

    auto session = bus.call(screenCastName, screenCastPath, screenCastName, "CreateSession",
                            g_variant_new_parsed("(@a{sv} {},)"), "(o)");
    if (!session) return failWith("CreateSession failed: " + session.error().description());
    const gchar* sessionPathText = nullptr;
    g_variant_get(session->get(), "(&o)", &sessionPathText);
    const std::string sessionPath = sessionPathText;

    Signals signals;
    bus.subscribe(screenCastName, sessionInterface, "Closed", sessionPath, [&signals](GVariant*) {
        {
            std::lock_guard lock(signals.mutex);
            signals.closed = true;
        }
        signals.changed.notify_all();
    });

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(2));
    g_variant_builder_add(&properties, "{sv}", "is-platform", g_variant_new_boolean(TRUE));
    auto stream = bus.call(screenCastName, sessionPath, sessionInterface, "RecordVirtual",
                           g_variant_new("(a{sv})", &properties), "(o)");
    if (!stream) return failWith("RecordVirtual failed: " + stream.error().description());
    const gchar* streamPath = nullptr;
    g_variant_get(stream->get(), "(&o)", &streamPath);
    bus.subscribe(screenCastName, streamInterface, "PipeWireStreamAdded", streamPath, [&signals](GVariant* parameters) {
        std::uint32_t node = 0;
        g_variant_get(parameters, "(u)", &node);
        {
            std::lock_guard lock(signals.mutex);
            signals.node = node;
        }
        signals.changed.notify_all();
    });

    auto stop = [&] { bus.call(screenCastName, sessionPath, sessionInterface, "Stop", nullptr, "()"); };
    if (auto started = bus.call(screenCastName, sessionPath, sessionInterface, "Start", nullptr, "()"); !started) {
        stop();
        return failWith("Start failed: " + started.error().description());
    }
    {
        std::unique_lock lock(signals.mutex);
        signals.changed.wait_for(lock, nodeTimeout, [&] { return signals.node || signals.closed; });
        if (!signals.node) {
            const bool closed = signals.closed;
            lock.unlock();
            stop();
            return failWith(closed ? "mutter closed the session before its stream started"
                                   : "no PipeWireStreamAdded within 10 s");
        }
        std::printf("node %u\n", *signals.node);
        std::fflush(stdout);
    }

    // Until told to end: watch for our monitor (it appears once a consumer
    // negotiated its size) and for mutter closing the session.
    std::string shown; // the last "monitor ..." line
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, pollMilliseconds) > 0) {
            if (fds[0].revents & POLLIN) break;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[256];
                if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
            }
        }
        {
            std::lock_guard lock(signals.mutex);
            if (signals.closed) return failWith("mutter closed the screen cast session");
        }
        auto now = pravex::gnome::currentMonitors(bus);
        if (!now) continue;
        for (const auto& monitor : *now) {
            if (pravex::gnome::findMonitor(*before, monitor.connector) || monitor.width == 0) continue;
            const std::string line = "monitor " + monitor.connector + " " + std::to_string(monitor.width) + "x" +
                                     std::to_string(monitor.height);
            if (line != shown) {
                shown = line;
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
    }
    stop();
    return 0;
}
