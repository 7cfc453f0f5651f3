#pragma once
// What the motion sampler and cursor tracking need of the system: the
// virtual display's rectangle, where the pointer is and which buttons are
// down, and a wake-up whenever the pointer moves or a button changes.
// X11 backend: x11/x11_pointer_platform. Tests: tests/support/fake_cursor_platforms.hpp.
//
// Coordinates are those of the global display space: origin at the top-left
// of the desktop, y growing downward, in the desktop's own units (pixels on
// X11).
//
// Threads: displayBounds() and readPointer() are called from the sampler's
// queue; startInputMonitor() and stopInputMonitor() from the main queue.

#include <cstdint>
#include <functional>

namespace pravex {

struct CursorRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool hasArea() const { return width > 0 && height > 0; }
    // The minimum edges are inside, the maximum edges outside.
    bool contains(double px, double py) const {
        return hasArea() && px >= minX() && px < maxX() && py >= minY() && py < maxY();
    }
    friend bool operator==(const CursorRect&, const CursorRect&) = default;
};

// Pointer buttons as the sampler reads them.
namespace CursorButtons {
inline constexpr std::uint32_t left = 1;
inline constexpr std::uint32_t right = 2;
inline constexpr std::uint32_t centre = 4;
} // namespace CursorButtons

struct PointerReading {
    double x = 0;
    double y = 0;
    // CursorButtons bits of the buttons down now; wheel "buttons" are not buttons.
    std::uint32_t buttons = 0;
    friend bool operator==(const PointerReading&, const PointerReading&) = default;
};

class CursorPointerPlatform {
public:
    virtual ~CursorPointerPlatform() = default;

    // The display's rectangle now; an empty one for an unknown display or
    // when the system cannot tell.
    virtual CursorRect displayBounds(std::uint32_t displayID) = 0;
    // The pointer now; at (0, 0) with no buttons when it cannot be read.
    virtual PointerReading readPointer() = 0;

    // Calls onInput, on a thread of the platform's own, for every pointer
    // motion and button press or release anywhere on the desktop, until
    // stopInputMonitor(). A second start replaces the handler. A platform
    // that cannot watch input says so once in the log and never calls.
    virtual void startInputMonitor(std::function<void()> onInput) = 0;
    // After it returns, onInput is not called again.
    virtual void stopInputMonitor() = 0;
};

} // namespace pravex
