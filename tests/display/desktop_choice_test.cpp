/*
 * Checks which desktop facilities are chosen from a few facts about the session, and that the
 * stated reason names what decided it. Each table row is one session, run as its own test.
 * Together the rows fix the precedence: signs of a Wayland session come before DISPLAY, and mutter
 * on the bus matters only within such a session.
 */
#include "display/desktop_choice.hpp"

#include <gtest/gtest.h>

namespace pravex {
namespace {

struct Case {
    // Becomes the test's suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    DesktopFacts facts;
    DesktopFacilities expected;
    // Only a fragment, so the wording of the reason may change as long as this part stays.
    const char* reasonMentions;
};

class DesktopChoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(DesktopChoiceTest, ChoosesFromTheSession) {
    const auto& c = GetParam();
    const auto choice = chooseDesktopFacilities(c.facts);
    EXPECT_EQ(choice.facilities, c.expected);
    EXPECT_NE(choice.reason.find(c.reasonMentions), std::string::npos) << choice.reason;
}

// The facts are positional: Wayland display, session type, X display, then whether mutter is on
// the bus. An empty string stands for an unset variable.
INSTANTIATE_TEST_SUITE_P(
    Sessions, DesktopChoiceTest,
    ::testing::Values(
        Case{"GnomeWayland", {"wayland-0", "wayland", ":0", true}, DesktopFacilities::gnome, "GNOME"},
        Case{"WaylandDisplayWithoutSessionType", {"wayland-0", "", "", true}, DesktopFacilities::gnome, "GNOME"},
        Case{"SessionTypeWithoutWaylandDisplay", {"", "wayland", "", true}, DesktopFacilities::gnome, "GNOME"},
        // DISPLAY is Xwayland there: never the X11 backends.
        Case{"OtherWaylandWithXwayland",
             {"wayland-1", "wayland", ":0", false},
             DesktopFacilities::none,
             "org.gnome.Mutter.ScreenCast"},
        Case{"WaylandSessionTypeWithXwayland",
             {"", "wayland", ":1", false},
             DesktopFacilities::none,
             "org.gnome.Mutter.ScreenCast"},
        Case{"X11Session", {"", "x11", ":0", false}, DesktopFacilities::x11, ":0"},
        // GNOME on X11 may have mutter on the bus; X is what there is.
        Case{"GnomeOnX11", {"", "x11", ":0", true}, DesktopFacilities::x11, ":0"},
        Case{"XServerFromAConsole", {"", "tty", ":50", false}, DesktopFacilities::x11, ":50"},
        Case{"Nothing", {"", "tty", "", false}, DesktopFacilities::none, "DISPLAY is not set"},
        Case{"MutterOnTheBusButNoSession", {"", "", "", true}, DesktopFacilities::none, "WAYLAND_DISPLAY"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace pravex
