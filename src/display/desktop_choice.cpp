/*
 * Picks the desktop backends by testing for Wayland first and X11 second, with a reason for each
 * outcome.
 */
#include "display/desktop_choice.hpp"

namespace pravex {

DesktopChoice chooseDesktopFacilities(const DesktopFacts& facts) {
    // Either fact is enough: a session type of "wayland" counts even with WAYLAND_DISPLAY empty.
    const bool wayland = !facts.waylandDisplay.empty() || facts.sessionType == "wayland";
    if (wayland) {
        if (facts.mutterScreenCastOnBus) {
            return {DesktopFacilities::gnome, "GNOME on Wayland: virtual monitors through mutter's screen cast"};
        }
        return {DesktopFacilities::none,
                "This Wayland session has no GNOME screen cast service (org.gnome.Mutter.ScreenCast is not on the "
                "session bus); Pravex needs GNOME on Wayland or an X11 desktop"};
    }
    // Reached only outside Wayland; DISPLAY ":0" gives a reason ending in "on :0".
    if (!facts.display.empty())
        return {DesktopFacilities::x11, "X11: virtual monitors through RandR on " + facts.display};
    return {DesktopFacilities::none,
            "No desktop session: neither a Wayland session (WAYLAND_DISPLAY is not set) nor an X server (DISPLAY is "
            "not set)"};
}

} // namespace pravex
