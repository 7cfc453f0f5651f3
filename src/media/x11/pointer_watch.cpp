/*
 * Decides when the pointer is worth fetching again. Events set changed_, nextLook() turns that
 * into a due time counted from the last look, and looked() must be called after each look to
 * restart the wait.
 */
#include "media/x11/pointer_watch.hpp"

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include "x11/input.hpp"

namespace pravex::x11 {

PointerWatch::PointerWatch(const Connection& connection, Clock::duration frameInterval)
    : frameInterval_(frameInterval) {
    auto opcode = selectRawPointerEvents(connection, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION);
    // Without raw motion events eventDriven_ stays false, and nextLook() falls back to one look
    // per frame interval.
    if (!opcode) return;
    if (const std::uint8_t first = connection.firstEvent(xcb_xfixes_id); first != 0) {
        xcb_xfixes_select_cursor_input(connection.get(), connection.root(),
                                       XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        cursorNotify_ = first + XCB_XFIXES_CURSOR_NOTIFY;
    }
    xinputOpcode_ = *opcode;
    eventDriven_ = true;
}

bool PointerWatch::handleEvent(const xcb_generic_event_t& event) {
    if (!eventDriven_) return false;
    if (rawEventType(event, xinputOpcode_) == XCB_INPUT_RAW_MOTION || (event.response_type & 0x7f) == cursorNotify_) {
        changed_ = true;
        return true;
    }
    return false;
}

PointerWatch::Clock::time_point PointerWatch::nextLook() const {
    // With a 16 ms interval, a changed pointer is due 16 ms after the last look and a quiet one
    // after 250 ms.
    if (!eventDriven_ || changed_) return lastLook_ + frameInterval_;
    return lastLook_ + kFallback;
}

void PointerWatch::looked(Clock::time_point now) {
    lastLook_ = now;
    changed_ = false;
}

} // namespace pravex::x11
