#pragma once
// Which set of desktop backends the sender uses, from facts about the
// session it starts in:
//
//   a Wayland session with GNOME's screen cast service on the session bus
//       -> the GNOME backends;
//   an X server (DISPLAY) outside a Wayland session -> the X11 backends;
//   anything else -> none, with the line that says why.
//
// Inside a Wayland session DISPLAY names Xwayland, which cannot make
// monitors: the X11 backends are never chosen there.

#include <string>

namespace pravex {

enum class DesktopFacilities { gnome, x11, none };

struct DesktopFacts {
    std::string waylandDisplay;         // WAYLAND_DISPLAY
    std::string sessionType;            // XDG_SESSION_TYPE
    std::string display;                // DISPLAY
    bool mutterScreenCastOnBus = false; // org.gnome.Mutter.ScreenCast has an owner
};

struct DesktopChoice {
    DesktopFacilities facilities = DesktopFacilities::none;
    // For the log; for `none`, the message to show before exiting.
    std::string reason;
};

DesktopChoice chooseDesktopFacilities(const DesktopFacts& facts);

} // namespace pravex
