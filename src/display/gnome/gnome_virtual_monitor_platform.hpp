#pragma once
// Virtual monitors on GNOME (mutter 40 and later), through mutter's private
// screen-cast interface on the session bus: one screen-cast session per
// monitor, recording a virtual area (RecordVirtual), whose PipeWire stream we
// consume at the requested size; mutter then adds a monitor of that size
// right of the others ("Virtual remote monitor", connector "Meta-N").
//
// HiDPI: the monitor's scale is set to 2 through mutter's DisplayConfig.
//
// A monitor's ID is a number of ours (never 0); its connector is kept for the
// log. Its name is mutter's: GNOME names the monitors itself.
//
// Lifetime: every session belongs to this platform's own D-Bus connection.
// When that closes (the process ended), mutter removes our monitors. A
// session that mutter closes (Session.Closed: the user stopped sharing, or
// mutter left the bus) drops out of monitorIDs(), which the bridge reports
// as a termination.
//
// Not thread-safe: the bridge calls it from its own queue only (D-Bus signals
// arrive on the connection's thread and only set flags).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual_monitor_platform.hpp"

namespace pravex {

namespace gnome {
class DBusConnection;
class ScreenCastStreams;
} // namespace gnome

class GnomeVirtualMonitorPlatform final : public VirtualMonitorPlatform {
public:
    struct Options {
        // The session bus to use; empty: DBUS_SESSION_BUS_ADDRESS.
        std::string busAddress;
        // The PipeWire server (socket name or absolute path); empty: this
        // environment's.
        std::string pipewireRemote;
        // How long a new monitor, or a new size, may take to show.
        std::chrono::milliseconds appearTimeout = std::chrono::seconds(2);
        // Where each monitor's screen-cast stream is entered by display ID
        // for capture and the pointer; null: one of the platform's own.
        std::shared_ptr<gnome::ScreenCastStreams> streams;
    };

    static constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
    static constexpr const char* screenCastPath = "/org/gnome/Mutter/ScreenCast";

    explicit GnomeVirtualMonitorPlatform(Options options);
    ~GnomeVirtualMonitorPlatform() override;

    Status open() override;
    Result<std::uint32_t> createMonitor(const VirtualDisplayDescriptor& descriptor, const VirtualMonitorMode& mode,
                                        bool hiDPI, const std::vector<std::uint32_t>& reserved) override;
    Status resizeMonitor(std::uint32_t id, const VirtualMonitorMode& mode) override;
    void releaseMonitor(std::uint32_t id, bool deleteMonitor) override;
    Result<std::vector<std::uint32_t>> monitorIDs() override;

    // mutter's connector of a monitor ("Meta-1"); none for an unknown ID.
    std::optional<std::string> connector(std::uint32_t id) const;
    // The screen-cast interface's version; 0 before open() succeeded.
    int interfaceVersion() const { return version_; }
    // Closes our D-Bus connection as a crash would. For tests.
    void dropConnection();
    // The monitors' streams (the one given in the options, or our own).
    const std::shared_ptr<gnome::ScreenCastStreams>& streams() const { return options_.streams; }

private:
    struct Monitor;
    struct SessionSignals;

    // Sets the scale of the monitor's logical monitor, leaving every other
    // one as it is (temporarily: GNOME does not store it). Where mutter
    // refuses, one line says so.
    void applyScale(Monitor& monitor, double scale);
    // Ends a session (Stop unless mutter closed it) and what we hold of it.
    void endSession(Monitor& monitor);

    Options options_;
    std::shared_ptr<gnome::DBusConnection> connection_;
    std::string mutterOwner_; // mutter's unique name on the bus
    unsigned ownerWatch_ = 0;
    int version_ = 0;
    std::shared_ptr<SessionSignals> busSignals_; // mutter leaving the bus
    std::vector<std::unique_ptr<Monitor>> monitors_;
    std::uint32_t nextID_ = 1;
};

} // namespace pravex
