#pragma once
// When the capture thread should look at the pointer it draws into frames.
// Looking is a round trip that copies the pointer's picture, so it is done
// when something says the pointer changed: raw motion (XInput 2) or a new
// cursor (XFixes cursor notifications), at most once a frame interval, and
// otherwise every kFallback, which catches what makes no event (a warp).
// Without XInput 2 it looks every frame interval.
//
// Used on the capture thread only; needs XFIXES (announced by the damage
// tracker); the Connection must outlive it.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>

#include "x11/connection.hpp"

namespace pravex::x11 {

class PointerWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFallback = std::chrono::milliseconds(250);

    PointerWatch(const Connection& connection, Clock::duration frameInterval);

    // True when the event was about the pointer (it is then used up).
    bool handleEvent(const xcb_generic_event_t& event);
    // The pointer may have changed since the last look.
    bool changed() const { return changed_; }
    // When to look next.
    Clock::time_point nextLook() const;
    void looked(Clock::time_point now);

private:
    const Clock::duration frameInterval_;
    bool eventDriven_ = false;
    std::uint8_t xinputOpcode_ = 0;
    std::uint8_t cursorNotify_ = 0; // 0: no cursor notifications
    bool changed_ = true;
    Clock::time_point lastLook_{};
};

} // namespace pravex::x11
