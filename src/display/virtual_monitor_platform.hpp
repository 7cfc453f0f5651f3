#pragma once
// What the virtual display bridge needs of the system: monitors placed right
// of the others, with the desktop enlarged to hold them, that show a given
// size at a given rate. X11 backend: x11/x11_virtual_monitor_platform.
//
// Not thread-safe: the bridge calls it from its own queue only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pravex {

// How a new virtual display describes itself. The bridge keeps one per display.
struct VirtualDisplayDescriptor {
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };

    std::string name;
    std::uint32_t vendorID = 0x1234;
    std::uint32_t productID = 0x5678;
    std::uint32_t serialNum = 1;
    std::uint32_t maxPixelsWide = 7680;
    std::uint32_t maxPixelsHigh = 4320;
    // A 27-inch 16:9 panel.
    double widthMillimeters = 597.0;
    double heightMillimeters = 336.0;
    // BT.709 / sRGB primaries, D65 white.
    Point redPrimary{0.64, 0.33};
    Point greenPrimary{0.3, 0.6};
    Point bluePrimary{0.15, 0.06};
    Point whitePoint{0.3127, 0.329};

    friend bool operator==(const VirtualDisplayDescriptor&, const VirtualDisplayDescriptor&) = default;
};

// What a monitor shows: its size in pixels, its refresh rate, and how many
// pixels the display draws a point with (2 for a HiDPI mode), which sets
// the physical size the monitor reports.
struct VirtualMonitorMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double refreshRate = 60.0;
    double scale = 1.0;
    friend bool operator==(const VirtualMonitorMode&, const VirtualMonitorMode&) = default;
};

enum class VirtualMonitorPlatformError {
    noDisplayServer,  // cannot connect, or the connection was lost
    unsupported,      // the server cannot host virtual monitors
    framebufferLimit, // the desktop cannot grow to hold the monitor
    requestFailed,    // the server refused a request
    monitorGone,      // no monitor with that ID
};
constexpr std::string_view errorDomain(VirtualMonitorPlatformError) { return "VirtualMonitorPlatformError"; }

// Errors carry one line that says what went wrong, for the log.
Error makeVirtualMonitorPlatformError(VirtualMonitorPlatformError code, std::string description);

class VirtualMonitorPlatform {
public:
    virtual ~VirtualMonitorPlatform() = default;

    // Connects (or reconnects after a lost connection) and checks that the
    // system can host virtual monitors. Cheap when already connected.
    virtual Status open() = 0;
    // A monitor showing `mode`, named after descriptor.name (with a suffix
    // when that name is taken), right of every existing monitor. hiDPI says
    // the display renders at twice its logical size. IDs in `reserved`
    // belong to displays the caller still tracks and must not be handed out
    // again. Returns the new monitor's ID (never 0).
    virtual Result<std::uint32_t> createMonitor(const VirtualDisplayDescriptor& descriptor,
                                                const VirtualMonitorMode& mode, bool hiDPI,
                                                const std::vector<std::uint32_t>& reserved) = 0;
    virtual Status resizeMonitor(std::uint32_t id, const VirtualMonitorMode& mode) = 0;
    // Gives the monitor's space back. deleteMonitor is false when the monitor
    // is already gone: its name may by now belong to someone else.
    virtual void releaseMonitor(std::uint32_t id, bool deleteMonitor) = 0;
    // IDs of every monitor the system has now; an error when it cannot tell
    // (the connection is lost, and the monitors with it).
    virtual Result<std::vector<std::uint32_t>> monitorIDs() = 0;
};

} // namespace pravex
