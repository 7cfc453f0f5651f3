#pragma once
// The display link the refresh driver binds: a source of one tick per
// refresh of the screen that shows a display. X11 backend (X Present on a
// window of ours on the display): x11/x11_refresh_platform. Tests:
// tests/support/fake_cursor_platforms.hpp.
//
// Threads: makeDisplayLink() is called on the main queue; ticks arrive on a
// thread of the platform's own.

#include <cstdint>
#include <functional>
#include <memory>

namespace pravex {

// A bound display link; destroying it stops its ticks: once the destructor
// returns, onTick is not called again.
class CursorDisplayLink {
public:
    virtual ~CursorDisplayLink() = default;
};

class CursorRefreshPlatform {
public:
    virtual ~CursorRefreshPlatform() = default;

    // A display link bound to the screen showing the display, calling onTick
    // once per refresh; null when no screen shows it (no such display, or
    // one that nothing scans out).
    virtual std::unique_ptr<CursorDisplayLink> makeDisplayLink(std::uint32_t displayID,
                                                               std::function<void()> onTick) = 0;
};

} // namespace pravex
