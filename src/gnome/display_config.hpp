#pragma once
// mutter's monitor list, from org.gnome.Mutter.DisplayConfig.GetCurrentState:
// each monitor's connector ("Meta-1"), its name as GNOME shows it, and its
// current mode.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "base/error.hpp"
#include "gnome/dbus_connection.hpp"

namespace pravex::gnome {

inline constexpr const char* displayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* displayConfigPath = "/org/gnome/Mutter/DisplayConfig";
inline constexpr const char* currentStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

struct MutterMonitor {
    std::string connector;
    std::string displayName; // "display-name", empty when mutter gives none
    // The current mode; 0 x 0 when no mode is current (the monitor is off).
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double refreshRate = 0;
    std::vector<double> supportedScales; // of the current mode
    std::string currentModeID;           // "1920x1080@60.000"; empty when off
};

// A logical monitor: where GNOME places one or more monitors, and at which
// scale.
struct MutterLogicalMonitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
};

struct MutterState {
    std::uint32_t serial = 0;
    std::vector<MutterMonitor> monitors;
    std::vector<MutterLogicalMonitor> logicalMonitors;
};

// A whole GetCurrentState reply; empty when it has another type.
MutterState stateOfCurrentState(GVariant* state);
Result<MutterState> currentState(DBusConnection& connection);

// The parameters of ApplyMonitorsConfig (method 1, temporary) that keep
// every logical monitor as it is, except that the one holding `connector`
// gets `scale`. Floating. Null when `connector` is in no logical monitor,
// or a monitor of the layout has no current mode.
GVariant* scaledMonitorsConfig(const MutterState& state, const std::string& connector, double scale);

// The monitors of a GetCurrentState reply (of type currentStateType).
std::vector<MutterMonitor> monitorsOfCurrentState(GVariant* state);

// Asks mutter for its monitors now.
Result<std::vector<MutterMonitor>> currentMonitors(DBusConnection& connection);

// The monitor with `connector`, if mutter has it.
std::optional<MutterMonitor> findMonitor(const std::vector<MutterMonitor>& monitors, const std::string& connector);

} // namespace pravex::gnome
