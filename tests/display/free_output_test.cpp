/*
 * Checks two small functions behind the X11 virtual display against tables of inputs and expected
 * results: one decides from an output's facts whether it may carry a virtual monitor, the other
 * turns a pixel count and a scale into millimeters.
 */
#include "display/x11/free_output.hpp"

#include <gtest/gtest.h>

#include "display/x11/physical_size.hpp"

namespace pravex {
namespace {

// An EDID rules an output out whatever its name, even when a sender lit it. Without one, a
// disconnected output passes, while a connected one needs a DUMMY or VIRTUAL name or litBySender;
// an unknown connection alone is not enough.
TEST(FreeOutputTest, RealScreensAreNeverTakenVirtualAndLitOutputsStayUsable) {
    constexpr auto connected = std::uint8_t{XCB_RANDR_CONNECTION_CONNECTED};
    constexpr auto disconnected = std::uint8_t{XCB_RANDR_CONNECTION_DISCONNECTED};
    constexpr auto unknown = std::uint8_t{XCB_RANDR_CONNECTION_UNKNOWN};
    struct Case {
        OutputFacts output;
        bool usable;
    };
    const Case cases[] = {
        {{"HDMI-1", disconnected, false, false}, true},
        {{"DUMMY3", disconnected, false, false}, true},
        // A switched-off television: connected, with an EDID (and often 0x0 mm).
        {{"HDMI-1", connected, true, false}, false},
        {{"DUMMY1", connected, true, false}, false},
        {{"HDMI-1", connected, true, true}, false},
        // Connected without an EDID: only virtual heads and outputs a sender lit.
        {{"HDMI-1", connected, false, false}, false},
        {{"HDMI-1", unknown, false, false}, false},
        {{"DUMMY1", connected, false, false}, true},
        {{"VIRTUAL1", connected, false, false}, true},
        {{"DP-2", connected, false, true}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mayHostVirtualMonitor(c.output), c.usable)
            << c.output.name << " connection " << int(c.output.connection) << " edid " << c.output.hasEdid << " lit "
            << c.output.litBySender;
    }
}

TEST(PhysicalSizeTest, NinetySixPixelsAnInchAtOneTimesTwiceTheDensityAtTwo) {
    struct Case {
        std::uint32_t pixels;
        double scale;
        std::uint32_t millimeters;
    };
    // The results equal pixels / (96 * scale) * 25.4, rounded to the nearest: 2160 at 1.0 gives
    // 571.5 and so 572, 96 gives 25.4 and so 25.
    const Case cases[] = {
        {96, 1.0, 25},
        {1920, 1.0, 508},
        {3840, 2.0, 508},
        {2160, 1.0, 572},
        {3840, 1.0, 1016},
        {0, 1.0, 0},
        // A scale that says nothing counts as 1.
        {1920, 0.0, 508},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(physicalMillimeters(c.pixels, c.scale), c.millimeters) << c.pixels << " at " << c.scale;
    }
}

} // namespace
} // namespace pravex
