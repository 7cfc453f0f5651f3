/*
 * Keeps the visible rectangle of one monitor current by asking the server for the screen size and
 * the monitor list. locate() and check() both go through find(), which stores what it found in
 * area_. check() reports a change by comparing with that stored value, so locate() should run
 * first; otherwise the first look compares with a default Rect.
 */
#include "media/x11/monitor_watcher.hpp"

#include <fmt/format.h>

#include "media/x11/x11_capture_error.hpp"

namespace pravex::x11 {

MonitorWatcher::MonitorWatcher(const Connection& connection, DisplayID displayID)
    : connection_(connection), displayID_(displayID) {
    selectMonitorChanges(connection_);
}

Result<Rect> MonitorWatcher::locate() {
    auto found = find();
    if (!found) return found.error();
    if (!*found) {
        return makeError(X11CaptureErrorCode::displayNotFound,
                         fmt::format("Display {} is not a monitor of the X server", displayID_));
    }
    return **found;
}

Result<std::optional<Rect>> MonitorWatcher::find() {
    auto screen = connection_.currentScreenSize();
    if (!screen) return screen.error();
    auto monitors = listMonitors(connection_);
    if (!monitors) return monitors.error();
    const Monitor* monitor = findMonitor(*monitors, displayID_);
    if (!monitor) return std::optional<Rect>{};
    const Rect visible = monitor->rect.clippedTo(*screen);
    if (visible.isEmpty()) {
        return makeError(X11CaptureErrorCode::displayNotFound,
                         fmt::format("Display {} lies outside the X screen", displayID_));
    }
    area_ = visible;
    return std::optional<Rect>{visible};
}

bool MonitorWatcher::handleEvent(const xcb_generic_event_t& event) {
    if (!isMonitorChange(connection_, event)) return false;
    lookSoon_ = true;
    return true;
}

Result<std::optional<Rect>> MonitorWatcher::check(Clock::time_point now) {
    // The first call only starts the timer, and looks at once only if lookSoon_ is set.
    if (!nextLook_) nextLook_ = now + kLookInterval;
    if (!lookSoon_ && now < *nextLook_) return std::optional<Rect>{};
    // Both are reset before looking, so after a failed find() the next look also waits a full
    // interval unless something asks for it sooner.
    lookSoon_ = false;
    nextLook_ = now + kLookInterval;

    // Copied first because find() overwrites area_ when it succeeds.
    const Rect before = area_;
    auto found = find();
    if (!found) return found.error();
    if (!*found) {
        return makeError(X11CaptureErrorCode::displayRemoved, fmt::format("Display {} was removed", displayID_));
    }
    if (**found == before) return std::optional<Rect>{};
    return found;
}

} // namespace pravex::x11
