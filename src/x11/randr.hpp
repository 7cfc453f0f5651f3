#pragma once
// RandR 1.5 on a Connection: the monitors of the screen, which are the
// displays this system knows, the outputs, CRTCs and modes that show them,
// and the notifications that say they changed.
//
// Identity: a display's ID is its monitor's name atom. Atoms are unique on
// the server and outlive the monitor, so an ID stays the same while the
// monitor lives and is never handed to another name; every backend finds
// "its" display again by looking the atom up in a fresh listMonitors().
//
// Call requireRandr15 once on a connection before the other functions: it
// tells the server which version we speak, and monitor requests need 1.5.
// Everything here waits for the server's answer; use it from the thread that
// owns the connection's events when events matter (see connection.hpp).

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "x11/connection.hpp"

namespace pravex::x11 {

using DisplayID = std::uint32_t;

// A rectangle in root-window pixels.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool isEmpty() const { return width < 1 || height < 1; }
    // Whether they share a pixel; an empty rectangle shares none.
    bool intersects(const Rect& other) const {
        return !isEmpty() && !other.isEmpty() && x < other.right() && other.x < right() && y < other.bottom() &&
               other.y < bottom();
    }
    // The part inside a screen of that size (empty when none is).
    Rect clippedTo(ScreenSize screen) const;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
    DisplayID name = XCB_ATOM_NONE; // the name atom: the display's ID
    bool primary = false;
    bool automatic = false; // made by the server for an output, not set by a client
    Rect rect;
    std::uint32_t widthMillimeters = 0;
    std::uint32_t heightMillimeters = 0;
    // The outputs that show it; empty for a monitor without one.
    std::vector<xcb_randr_output_t> outputs;
};

// missingExtension when the server has no RandR or one older than 1.5 (then
// with the version it has, major and minor, as values).
Status requireRandr15(const Connection& connection);

enum class MonitorSelection {
    active, // monitors something shows (what can be captured or entered)
    all,    // also monitors without a CRTC behind them
};

// In the server's order. Fails with connectionLost or requestFailed.
Result<std::vector<Monitor>> listMonitors(const Connection& connection,
                                          MonitorSelection selection = MonitorSelection::active);
// The order in which displays are offered: the primary monitor (the main
// display) first, the others as the server lists them.
void putPrimaryFirst(std::vector<Monitor>& monitors);
// The monitor whose ID that is; null when none is.
const Monitor* findMonitor(const std::vector<Monitor>& monitors, DisplayID id);

// Sets a monitor (name, rectangle, size in millimetres, outputs) and waits
// for the server's answer. The server refuses to set a monitor over one of
// the same name: delete it first (with the server grabbed when others must
// not see it missing). Fails with requestFailed or connectionLost.
Status setMonitor(const Connection& connection, const Monitor& monitor);
// Deletes the monitor with that name; requestFailed when there is none.
Status deleteMonitor(const Connection& connection, DisplayID id);

// What shows the monitors: outputs (connectors, real or virtual), the CRTCs
// that drive them and the display modes the server knows.
struct Mode {
    xcb_randr_mode_t id = 0;
    std::string name;
    int width = 0;
    int height = 0;
    double refreshRate = 0; // Hz; 0 when the mode's timing does not say
};

struct Output {
    xcb_randr_output_t id = 0;
    std::string name;
    std::uint8_t connection = XCB_RANDR_CONNECTION_UNKNOWN;
    // The physical size a screen reports; 0 for outputs with no screen behind.
    std::uint32_t widthMillimeters = 0;
    std::uint32_t heightMillimeters = 0;
    xcb_randr_crtc_t crtc = 0; // 0 when no CRTC drives it
    std::vector<xcb_randr_crtc_t> possibleCrtcs;
    std::vector<xcb_randr_mode_t> modes;
};

struct Crtc {
    xcb_randr_crtc_t id = 0;
    xcb_randr_mode_t mode = 0; // 0 when it is off
    Rect rect;
    std::vector<xcb_randr_output_t> outputs;

    bool inUse() const { return mode != 0 || !outputs.empty(); }
};

struct ScreenResources {
    // Changes of CRTCs name it, so that the server refuses them when the
    // configuration changed since it was read.
    xcb_timestamp_t configTimestamp = 0;
    std::vector<Output> outputs;
    std::vector<Crtc> crtcs;
    std::vector<Mode> modes;

    // Null when there is none.
    const Output* output(xcb_randr_output_t id) const;
    const Crtc* crtc(xcb_randr_crtc_t id) const;
    const Mode* mode(xcb_randr_mode_t id) const;
    const Mode* mode(std::string_view name) const;
    // The lit CRTC that drives one of the monitor's outputs; null for a
    // monitor without an output, or whose outputs are all off. A monitor
    // without one shows nothing on any screen: the pointer cannot enter it.
    const Crtc* crtcShowing(const Monitor& monitor) const;
};

// Outputs, CRTCs and modes as the server has them now, read in one round
// of requests. Fails with connectionLost or requestFailed, also when one
// output or CRTC cannot be read (the configuration changed meanwhile: read
// again).
Result<ScreenResources> screenResources(const Connection& connection);

// The atom of a name, made when missing. Fails with connectionLost or
// requestFailed.
Result<xcb_atom_t> internAtom(const Connection& connection, std::string_view name);
// The name of an atom; nullopt when the server knows no such atom.
std::optional<std::string> atomName(const Connection& connection, xcb_atom_t atom);

// Asks the server for the RandR notifications that come with monitor changes
// (screen size, CRTCs, outputs, resources). They arrive as events on this
// connection. Monitors set or deleted by a client bring no notification of
// their own on every server: who must not miss them also lists now and then.
void selectMonitorChanges(const Connection& connection);
bool isMonitorChange(const Connection& connection, const xcb_generic_event_t& event);

} // namespace pravex::x11
