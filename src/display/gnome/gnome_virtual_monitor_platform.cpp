/*
 * Makes virtual monitors by asking mutter over D-Bus for one screen cast session per monitor and
 * attaching a PipeWire consumer of the wanted size. createMonitor() goes through open() first; a
 * finished monitor then stays in monitors_ until releaseMonitor() or the destructor runs
 * endSession() on it. The D-Bus and PipeWire callbacks touch nothing but a SessionSignals object,
 * while the methods use monitors_ and connection_ without a lock and so must not run at the same
 * time as each other. A session that ended by itself is reported when monitorIDs() is next asked.
 */
#include "display/gnome/gnome_virtual_monitor_platform.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "gnome/dbus_connection.hpp"
#include "gnome/display_config.hpp"
#include "gnome/pipewire_video_consumer.hpp"
#include "gnome/screen_cast_streams.hpp"

namespace pravex {

namespace {

constexpr const char* sessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* streamInterface = "org.gnome.Mutter.ScreenCast.Stream";
// Pause between two looks at mutter's monitor list while createMonitor() and resizeMonitor() wait
// for a change; at 25 ms that is at most 40 looks a second.
constexpr auto pollInterval = std::chrono::milliseconds(25);

void logLine(std::string_view text) { log::errorLine(fmt::format("[VirtualDisplayBridge] {}", text)); }

Error failure(VirtualMonitorPlatformError code, std::string text) {
    return makeVirtualMonitorPlatformError(code, std::move(text));
}

// What each version of the screen-cast interface lets us ask for.
std::string describeVersion(int version) {
    // Version 2, for example, gives the pointer as metadata but still a shared screen. The limits
    // 2 and 3 have to agree with those in createMonitor(), or the log describes something that was
    // not asked for.
    return fmt::format("mutter's screen cast interface is version {}: virtual monitors; {}; {}", version,
                       version >= 2 ? "the pointer as metadata" : "no pointer metadata (version 2 and later)",
                       version >= 3 ? "shown as a real monitor (is-platform)"
                                    : "shown as a shared screen, not a real monitor (is-platform needs version 3)");
}

} // namespace

// Set from D-Bus and PipeWire threads, read on the bridge's queue.
struct GnomeVirtualMonitorPlatform::SessionSignals {
    // Guards node, closed and reason. It is not recursive: close() and isClosed() must not be
    // called by a thread that holds it.
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until PipeWireStreamAdded arrives; not used in busSignals_, which only needs the
    // closed state.
    std::optional<std::uint32_t> node;
    bool closed = false;
    std::string reason;

    // The first reason wins: when a PipeWire failure is followed by a lost connection, the log
    // still names the PipeWire failure. Nothing reopens a closed object; open() makes a new one
    // for a new connection.
    void close(std::string why) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            reason = std::move(why);
        }
        // Outside the lock, so that a woken waiter can take the mutex at once.
        changed.notify_all();
    }
    bool isClosed() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

struct GnomeVirtualMonitorPlatform::Monitor {
    // Stays 0 until createMonitor() has found the monitor; endSession() takes 0 to mean that the
    // streams' registry has no entry to remove.
    std::uint32_t id = 0;
    // mutter's name for the output, by which the monitor is found again in its monitor list and
    // its layout.
    std::string connector;
    bool hiDPI = false;
    // Set once the loss is logged, since monitorIDs() can be asked many times before the monitor
    // is released.
    bool reportedGone = false;
    // Held per monitor: after open() has made a new connection, an older monitor still refers to
    // the one its session was made on.
    std::shared_ptr<gnome::DBusConnection> connection;
    std::string sessionPath;
    std::vector<unsigned> subscriptions;
    // The callbacks hold their own reference, so one that runs late still finds a valid object
    // after the Monitor is destroyed.
    std::shared_ptr<SessionSignals> signals = std::make_shared<SessionSignals>();
    std::shared_ptr<gnome::PipeWireVideoConsumer> consumer; // shared with the streams' registry
};

GnomeVirtualMonitorPlatform::GnomeVirtualMonitorPlatform(Options options) : options_(std::move(options)) {
    // The other methods use the registry without a null check, so there has to be one from here
    // on.
    if (!options_.streams) options_.streams = std::make_shared<gnome::ScreenCastStreams>();
}

GnomeVirtualMonitorPlatform::~GnomeVirtualMonitorPlatform() {
    // Destroying a Monitor by itself neither sends Stop nor takes its id out of the streams'
    // registry, so each session is ended explicitly first.
    for (auto& monitor : monitors_)
        endSession(*monitor);
    monitors_.clear();
}

// Returns at once while the connection is good, so createMonitor() can call it every time.
// connection_ is assigned last: a failure on the way leaves it empty, and the next call starts
// afresh. It is also never set without busSignals_, which is why the first line needs no null
// check for the latter.
Status GnomeVirtualMonitorPlatform::open() {
    if (connection_ && !connection_->isClosed() && !busSignals_->isClosed()) return Ok{};

    // A lost connection, or mutter gone: the sessions we had are over.
    for (auto& monitor : monitors_)
        monitor->signals->close("the connection to mutter was lost");
    connection_.reset();
    version_ = 0;

    auto opened = gnome::DBusConnection::open(options_.busAddress);
    if (!opened) return failure(VirtualMonitorPlatformError::noDisplayServer, opened.error().description());
    std::shared_ptr<gnome::DBusConnection> connection = std::move(*opened);

    // mutter leaving the bus (ended or crashed) takes every session with it;
    // watched before its owner is read, so that no departure goes unseen.
    busSignals_ = std::make_shared<SessionSignals>();
    // The handler holds the signals object of this attempt, so a late message from an older
    // connection cannot mark a newer one as closed.
    connection->subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        [signals = busSignals_](GVariant* parameters) {
            const gchar* newOwner = nullptr;
            // The signal carries the name, its old owner and its new owner; the last, at index 2,
            // is an empty string when nobody took the name over.
            g_variant_get_child(parameters, 2, "&s", &newOwner);
            if (!newOwner || !*newOwner) signals->close("mutter left the session bus");
        },
        screenCastName);
    auto owner = connection->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", screenCastName), "(s)");
    if (!owner) {
        return failure(VirtualMonitorPlatformError::unsupported,
                       fmt::format("GNOME's screen cast service ({}) is not on the session bus", screenCastName));
    }
    const gchar* ownerName = nullptr;
    g_variant_get(owner->get(), "(&s)", &ownerName);
    // The session and stream signals in createMonitor() are subscribed to with this owner as their
    // sender.
    mutterOwner_ = ownerName;

    auto version = connection->property(screenCastName, screenCastPath, screenCastName, "Version");
    if (!version) return failure(VirtualMonitorPlatformError::unsupported, version.error().description());
    // g_variant_get_int32() may only be called on a value of exactly this type, so the check has
    // to come first.
    if (!g_variant_is_of_type(version->get(), G_VARIANT_TYPE_INT32)) {
        return failure(VirtualMonitorPlatformError::unsupported,
                       "mutter's screen cast interface gave a Version that is not a number");
    }
    version_ = g_variant_get_int32(version->get());

    connection_ = std::move(connection);
    logLine(describeVersion(version_));
    return Ok{};
}

// Goes step by step: a session, a virtual stream in it, Start, the PipeWire node, a consumer, and
// at last the monitor that appears as a result. It blocks the caller while it waits, and monitors_
// gains the new entry only once everything has worked.
Result<std::uint32_t> GnomeVirtualMonitorPlatform::createMonitor(const VirtualDisplayDescriptor& descriptor,
                                                                 const VirtualMonitorMode& mode, bool hiDPI,
                                                                 const std::vector<std::uint32_t>& reserved) {
    if (auto opened = open(); !opened) return opened.error();
    auto& bus = *connection_;

    // Taken before the session exists, because the search further down knows the new monitor by
    // its absence from this list.
    auto before = gnome::currentMonitors(bus);
    if (!before) return failure(VirtualMonitorPlatformError::requestFailed, before.error().description());

    auto monitor = std::make_unique<Monitor>();
    monitor->connection = connection_;
    // Failures from here on go through this, which undoes what was set up so far. endSession()
    // accepts a half-filled Monitor: an id of 0, a missing consumer or an empty session path just
    // skips its step.
    auto fail = [&](std::string text) -> Result<std::uint32_t> {
        endSession(*monitor);
        return failure(VirtualMonitorPlatformError::requestFailed, std::move(text));
    };

    auto session = bus.call(screenCastName, screenCastPath, screenCastName, "CreateSession",
                            g_variant_new_parsed("(@a{sv} {},)"), "(o)");
    if (!session) return fail(fmt::format("mutter refused a screen cast session: {}", session.error().description()));
    const gchar* sessionPath = nullptr;
    g_variant_get(session->get(), "(&o)", &sessionPath);
    monitor->sessionPath = sessionPath;

    // Subscribed before anything is asked of the session, so that an early end is noticed by the
    // wait below.
    monitor->subscriptions.push_back(bus.subscribe(
        mutterOwner_, sessionInterface, "Closed", monitor->sessionPath,
        [signals = monitor->signals](GVariant*) { signals->close("mutter closed the screen cast session"); }));

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // Each property is sent only to a version that knows it. The value 2 asks for the pointer as
    // metadata.
    if (version_ >= 2) g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(2));
    if (version_ >= 3) g_variant_builder_add(&properties, "{sv}", "is-platform", g_variant_new_boolean(TRUE));
    auto stream = bus.call(screenCastName, monitor->sessionPath, sessionInterface, "RecordVirtual",
                           g_variant_new("(a{sv})", &properties), "(o)");
    if (!stream) return fail(fmt::format("mutter refused a virtual monitor: {}", stream.error().description()));
    const gchar* streamPath = nullptr;
    g_variant_get(stream->get(), "(&o)", &streamPath);

    // Has to come before Start: a node announced while nobody listens would be missed, and the
    // wait below would run into its timeout.
    monitor->subscriptions.push_back(bus.subscribe(mutterOwner_, streamInterface, "PipeWireStreamAdded", streamPath,
                                                   [signals = monitor->signals](GVariant* parameters) {
                                                       std::uint32_t node = 0;
                                                       g_variant_get(parameters, "(u)", &node);
                                                       {
                                                           std::lock_guard lock(signals->mutex);
                                                           signals->node = node;
                                                       }
                                                       signals->changed.notify_all();
                                                   }));

    if (auto started = bus.call(screenCastName, monitor->sessionPath, sessionInterface, "Start", nullptr, "()");
        !started) {
        return fail(fmt::format("mutter did not start the screen cast: {}", started.error().description()));
    }

    // One deadline covers both the wait for the node and the search for the monitor. If
    // appearTimeout were 5000 ms and the node came after 1200 ms, 3800 ms would be left for the
    // monitor.
    const auto deadline = std::chrono::steady_clock::now() + options_.appearTimeout;
    std::uint32_t node = 0;
    {
        std::unique_lock lock(monitor->signals->mutex);
        // A node announced between Start and this line is not lost: it is stored in signals, and
        // the predicate is checked before the first sleep.
        monitor->signals->changed.wait_until(lock, deadline,
                                             [&] { return monitor->signals->node || monitor->signals->closed; });
        // Looked at before the node, since a session that has closed is of no use even if it did
        // announce one.
        if (monitor->signals->closed) {
            const auto reason = monitor->signals->reason;
            // fail() runs endSession(), which locks this same mutex through isClosed(); still
            // holding it there would block forever.
            lock.unlock();
            return fail(fmt::format("the screen cast ended before it started ({})", reason));
        }
        if (!monitor->signals->node) {
            lock.unlock();
            return fail(fmt::format("mutter's screen cast stream did not start within {} ms (no PipeWire node)",
                                    options_.appearTimeout.count()));
        }
        node = *monitor->signals->node;
    }

    // RecordVirtual was given no size; the size the consumer asks for here is the one the monitor
    // is to get.
    auto consumer =
        gnome::PipeWireVideoConsumer::connect(node, {mode.width, mode.height}, options_.pipewireRemote,
                                              [signals = monitor->signals, node](std::string reason) {
                                                  // Without its consumer the monitor shows nothing: the display is
                                                  // over (monitorIDs() says why, once).
                                                  signals->close(fmt::format("PipeWire node {}: {}", node, reason));
                                              });
    if (!consumer) return fail(consumer.error().description());
    monitor->consumer = std::move(*consumer);

    // Ours is the monitor that was not there before.
    std::optional<gnome::MutterMonitor> created;
    // None of the replies above names the monitor, so it is found by comparing mutter's current
    // list with the earlier one.
    while (!created) {
        if (monitor->signals->isClosed()) {
            std::lock_guard lock(monitor->signals->mutex);
            return fail(fmt::format("the virtual monitor ended before it appeared ({})", monitor->signals->reason));
        }
        auto now = gnome::currentMonitors(bus);
        if (!now) return fail(now.error().description());
        for (const auto& m : *now) {
            if (gnome::findMonitor(*before, m.connector)) continue;
            // A connector absent from the first list may still belong to a monitor made earlier by
            // this object; that one must not be taken twice.
            const bool ours = std::any_of(monitors_.begin(), monitors_.end(),
                                          [&](const auto& other) { return other->connector == m.connector; });
            if (!ours) created = m;
        }
        if (created) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(fmt::format("the virtual monitor did not appear within {} ms", options_.appearTimeout.count()));
        }
        std::this_thread::sleep_for(pollInterval);
    }
    monitor->connector = created->connector;
    monitor->hiDPI = hiDPI;
    // A HiDPI display draws each point with 2 x 2 pixels.
    if (hiDPI) applyScale(*monitor, 2.0);

    // Passes over 0, which stands for a monitor without an id, and over the reserved ids. With
    // nextID_ at 4 and both 4 and 5 reserved, the monitor gets 6 and nextID_ ends at 7.
    do {
        monitor->id = nextID_++;
    } while (monitor->id == 0 || std::find(reserved.begin(), reserved.end(), monitor->id) != reserved.end());

    logLine(fmt::format("Virtual display {} is mutter's monitor {} (\"{}\", {}x{}); GNOME names its monitors "
                        "itself, so \"{}\" is not shown",
                        monitor->id, monitor->connector, created->displayName, created->width, created->height,
                        descriptor.name));
    // Read before the move into monitors_, which leaves monitor null.
    const auto id = monitor->id;
    options_.streams->add(id, monitor->consumer, {mode.width, mode.height}, monitor->connector);
    monitors_.push_back(std::move(monitor));
    return id;
}

// Offers the consumer the new size and polls until mutter's list shows it. Id, connector and
// session stay the same, so whoever holds the id can go on using it.
Status GnomeVirtualMonitorPlatform::resizeMonitor(std::uint32_t id, const VirtualMonitorMode& mode) {
    auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const auto& m) { return m->id == id; });
    if (it == monitors_.end() || (*it)->signals->isClosed() || !(*it)->consumer) {
        return failure(VirtualMonitorPlatformError::monitorGone, fmt::format("No virtual monitor {}", id));
    }
    auto& monitor = **it;
    // A new negotiation drops the buffers, and with them the picture kept
    // for capture, which a still screen does not send again.
    if (monitor.consumer->negotiatedSize() == gnome::VideoSize{mode.width, mode.height}) {
        // The size can be unchanged while the scale is not, so the scale is still applied.
        if (monitor.hiDPI) applyScale(monitor, mode.scale);
        return Ok{};
    }
    if (auto offered = monitor.consumer->resize({mode.width, mode.height}); !offered) {
        return failure(VirtualMonitorPlatformError::requestFailed, offered.error().description());
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.appearTimeout;
    while (true) {
        auto now = gnome::currentMonitors(*monitor.connection);
        if (!now) return failure(VirtualMonitorPlatformError::requestFailed, now.error().description());
        const auto current = gnome::findMonitor(*now, monitor.connector);
        if (!current) {
            return failure(VirtualMonitorPlatformError::monitorGone,
                           fmt::format("mutter's monitor {} is gone", monitor.connector));
        }
        // The offer alone proves nothing. The streams are told the new size, and the scale is set,
        // only when mutter itself reports the monitor at that size.
        if (current->width == mode.width && current->height == mode.height) {
            options_.streams->resized(id, {mode.width, mode.height});
            if (monitor.hiDPI) applyScale(monitor, mode.scale);
            return Ok{};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return failure(VirtualMonitorPlatformError::requestFailed,
                           fmt::format("mutter kept monitor {} at {}x{} instead of {}x{}", monitor.connector,
                                       current->width, current->height, mode.width, mode.height));
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

// Failures are logged and not returned, so creating or resizing a monitor succeeds even when its
// scale could not be set.
void GnomeVirtualMonitorPlatform::applyScale(Monitor& monitor, double scale) {
    auto state = gnome::currentState(*monitor.connection);
    if (!state) {
        logLine(fmt::format("Cannot set scale {} on {}: {}", scale, monitor.connector, state.error().description()));
        return;
    }
    // One logical monitor can hold several connectors, as with mirrored screens, hence the search
    // within each.
    const auto current = std::find_if(state->logicalMonitors.begin(), state->logicalMonitors.end(), [&](const auto& l) {
        return std::find(l.connectors.begin(), l.connectors.end(), monitor.connector) != l.connectors.end();
    });
    // Leaves the desktop's layout alone when there is nothing to change.
    if (current != state->logicalMonitors.end() && current->scale == scale) return;
    GVariant* parameters = gnome::scaledMonitorsConfig(*state, monitor.connector, scale);
    if (!parameters) {
        logLine(fmt::format("Cannot set scale {} on {}: it is not in mutter's layout", scale, monitor.connector));
        return;
    }
    auto applied = monitor.connection->call(gnome::displayConfigName, gnome::displayConfigPath,
                                            gnome::displayConfigName, "ApplyMonitorsConfig", parameters, "()");
    if (!applied) {
        logLine(fmt::format("mutter would not set scale {} on {}: {}", scale, monitor.connector,
                            applied.error().description()));
    }
}

// Used for finished monitors and for those createMonitor() gives up on. The subscriptions and the
// session path are cleared on the way, so a second call would not unsubscribe or send Stop again.
void GnomeVirtualMonitorPlatform::endSession(Monitor& monitor) {
    // The consumer first: its failure handler must not see the stop.
    if (monitor.id != 0) options_.streams->remove(monitor.id);
    monitor.consumer.reset();
    if (!monitor.connection) return;
    // Done before Stop, so that our own ending of the session is not recorded as a loss by the
    // Closed handler.
    for (auto subscription : monitor.subscriptions)
        monitor.connection->unsubscribe(subscription);
    monitor.subscriptions.clear();
    // A session mutter closed needs no Stop; any other one is ours to end,
    // whatever happened to its stream.
    if (!monitor.sessionPath.empty() && !monitor.signals->isClosed() && !monitor.connection->isClosed()) {
        auto stopped =
            monitor.connection->call(screenCastName, monitor.sessionPath, sessionInterface, "Stop", nullptr, "()");
        // Only logged: the monitor is being given up anyway, and the caller has nothing left to
        // undo.
        if (!stopped)
            logLine(
                fmt::format("Stopping the screen cast of {}: {}", monitor.connector, stopped.error().description()));
    }
    monitor.sessionPath.clear();
}

// An unknown id is ignored. A monitor whose session has ended by itself also needs this call, as
// nothing else but the destructor takes it out of monitors_.
void GnomeVirtualMonitorPlatform::releaseMonitor(std::uint32_t id, bool) {
    auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const auto& m) { return m->id == id; });
    if (it == monitors_.end()) return;
    endSession(**it);
    monitors_.erase(it);
}

// Lists the monitors whose sessions are still open. One that is gone is left out of the result but
// kept in monitors_ until it is released.
Result<std::vector<std::uint32_t>> GnomeVirtualMonitorPlatform::monitorIDs() {
    const bool busLost = !connection_ || connection_->isClosed() || (busSignals_ && busSignals_->isClosed());
    std::vector<std::uint32_t> ids;
    for (const auto& monitor : monitors_) {
        // Asks the monitor's own connection too, which may be older than connection_. close() does
        // nothing if the session already has a reason, so the text logged below can differ from
        // the one given here.
        if (busLost || monitor->connection->isClosed()) {
            monitor->signals->close(busLost && busSignals_ && busSignals_->isClosed()
                                        ? "mutter left the session bus"
                                        : "the D-Bus connection was lost");
        }
        if (monitor->signals->isClosed()) {
            std::string reason;
            {
                std::lock_guard lock(monitor->signals->mutex);
                reason = monitor->signals->reason;
            }
            if (!monitor->reportedGone) {
                logLine(fmt::format("mutter's monitor {} of virtual display {} is gone: {}", monitor->connector,
                                    monitor->id, reason));
                monitor->reportedGone = true;
            }
            continue;
        }
        ids.push_back(monitor->id);
    }
    return ids;
}

// Still answers for a monitor that is gone, until it is released.
std::optional<std::string> GnomeVirtualMonitorPlatform::connector(std::uint32_t id) const {
    auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const auto& m) { return m->id == id; });
    if (it == monitors_.end()) return std::nullopt;
    return (*it)->connector;
}

// The closed object stays in connection_; open() and monitorIDs() ask it through isClosed() rather
// than testing for null alone.
void GnomeVirtualMonitorPlatform::dropConnection() {
    if (connection_) connection_->close();
}

} // namespace pravex
