#pragma once
// Which outputs a virtual monitor may take. A connected output with an EDID
// has a real screen behind it (one switched off still reports connected,
// often with no physical size): never ours. A disconnected connector has
// no screen. A connected output without an EDID is taken only where the
// driver names it as virtual (the dummy driver's DUMMYn, VIRTUALn heads) or
// a sender lit it before: such outputs report connected, with a mode list
// of their own, once they have shown a picture.

#include <xcb/randr.h>

#include <cstdint>
#include <string_view>

namespace pravex {

struct OutputFacts {
    std::string_view name;
    std::uint8_t connection = XCB_RANDR_CONNECTION_UNKNOWN;
    bool hasEdid = false;
    // Carries the mark a sender sets on an output it lights.
    bool litBySender = false;
};

inline bool driverNamesOutputVirtual(std::string_view name) {
    return name.starts_with("DUMMY") || name.starts_with("VIRTUAL");
}

inline bool mayHostVirtualMonitor(const OutputFacts& output) {
    if (output.connection == XCB_RANDR_CONNECTION_DISCONNECTED) return true;
    if (output.hasEdid) return false;
    return driverNamesOutputVirtual(output.name) || output.litBySender;
}

} // namespace pravex
