#pragma once
// Follows the monitor being captured: which part of the screen it covers and
// whether it still exists. RandR notifications say when to look again; not
// every monitor change brings one (a monitor set or deleted by a client need
// not), so it also looks once a second.
//
// Used on the capture thread, which polls the connection's events and hands
// them to handleEvent(). The Connection must outlive the watcher.

#include <xcb/xcb.h>

#include <chrono>
#include <optional>

#include "base/error.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

namespace pravex::x11 {

class MonitorWatcher {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kLookInterval = std::chrono::seconds(1);

    // Asks for RandR notifications on the connection.
    MonitorWatcher(const Connection& connection, DisplayID displayID);

    // The part of the screen the monitor shows now. Fails with
    // displayNotFound (no such monitor, or none of it on the screen) or the
    // layer's connection errors.
    Result<Rect> locate();

    // True when the event was a monitor change (it is then used up).
    bool handleEvent(const xcb_generic_event_t& event);
    // The next check() looks, notification or not.
    void lookSoon() { lookSoon_ = true; }
    // Looks when a notification came, lookSoon() was called or a second has
    // passed. The monitor's new area when it changed, nullopt when it did
    // not (or it was not time to look). Fails with displayRemoved when the
    // monitor is gone, displayNotFound when none of it is on the screen any
    // more, connectionLost when the server is gone.
    Result<std::optional<Rect>> check(Clock::time_point now);
    // When check() will look even without a notification; the clock's
    // epoch when it looks at the next call anyway.
    Clock::time_point nextLook() const { return lookSoon_ || !nextLook_ ? Clock::time_point{} : *nextLook_; }

private:
    // The monitor's visible area, nullopt when there is no such monitor.
    Result<std::optional<Rect>> find();

    const Connection& connection_;
    const DisplayID displayID_;
    Rect area_;
    bool lookSoon_ = false;
    std::optional<Clock::time_point> nextLook_;
};

} // namespace pravex::x11
