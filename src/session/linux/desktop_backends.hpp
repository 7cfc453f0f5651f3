#pragma once
// The facilities that depend on the kind of desktop: the virtual monitor,
// capture of it, and the pointer's position, refresh ticks and picture. One
// set per desktop kind (X11; GNOME on Wayland); LinuxPlatformEnvironment
// makes the rest, which every desktop shares. chooseDesktop() picks the set
// from what the session offers.
//
// Threads: every make… is called on the main queue while the program's
// objects are built; each has the contract of PlatformEnvironment's make… of
// the same name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cursor/cursor_image_platform.hpp"
#include "cursor/cursor_pointer_platform.hpp"
#include "cursor/cursor_refresh_platform.hpp"
#include "display/desktop_choice.hpp"
#include "display/virtual_monitor_platform.hpp"
#include "media/capture_platform.hpp"

namespace pravex {

class DesktopBackends {
public:
    virtual ~DesktopBackends() = default;

    virtual std::shared_ptr<CapturePlatform> makeCapturePlatform() = 0;
    virtual std::unique_ptr<VirtualMonitorPlatform> makeVirtualMonitorPlatform() = 0;
    virtual std::shared_ptr<CursorPointerPlatform> makeCursorPointerPlatform() = 0;
    virtual std::shared_ptr<CursorRefreshPlatform> makeCursorRefreshPlatform() = 0;
    virtual std::shared_ptr<CursorImagePlatform> makeCursorImagePlatform() = 0;

    // The display ID of our virtual display whose screen has this name (as
    // the windowing system names it); none when it is none of ours or the
    // desktop cannot tell by name (X11 tells by the screen's RandR monitor
    // instead). Any thread.
    virtual std::optional<std::uint32_t> displayOfScreenNamed(const std::string&) { return std::nullopt; }
};

// X11: RandR monitors, XShm capture, the pointer through XInput and Present.
// displayName: the X display to use; empty means $DISPLAY.
std::unique_ptr<DesktopBackends> makeX11DesktopBackends(std::string displayName = {});

// GNOME on Wayland: monitors, capture and the pointer through mutter's
// screen-cast interface on the session bus and the monitors' PipeWire
// streams.
std::unique_ptr<DesktopBackends> makeGnomeDesktopBackends();

// The facts of the session this process runs in: its environment variables
// and, in a Wayland session, whether mutter's screen-cast service is on the
// session bus.
DesktopFacts readDesktopFacts();

struct ChosenDesktop {
    DesktopFacts facts;
    DesktopChoice choice;
    // Null when the choice is none.
    std::unique_ptr<DesktopBackends> backends;
};

// The backends for this session, from readDesktopFacts().
ChosenDesktop chooseDesktop();

} // namespace pravex
