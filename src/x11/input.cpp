/*
 * Subscribes to raw XInput events on the root window and picks them out of the event stream. The
 * opcode that selectRawPointerEvents() returns has to be passed to rawEventType(), because several
 * extensions share the generic event code and the opcode tells them apart.
 */
#include "x11/input.hpp"

#include <xcb/xinput.h>

#include <fmt/format.h>

#include "x11/reply.hpp"
#include "x11/x11_error.hpp"

namespace pravex::x11 {

Result<std::uint8_t> selectRawPointerEvents(const Connection& connection, std::uint32_t xiEventMask) {
    xcb_connection_t* c = connection.get();
    if (!connection.hasExtension(xcb_input_id)) {
        // A broken connection also makes hasExtension() false, so rule it out before blaming the
        // server.
        if (connection.hasFailed()) return connection.lostError();
        return makeError(X11ErrorCode::missingExtension,
                         fmt::format("{} has no XInput extension", connection.shownName()));
    }
    auto version = waitReply(xcb_input_xi_query_version_reply, c, xcb_input_xi_query_version(c, 2, 2));
    if (!version.reply) return connection.requestError(version.error, "tell its XInput version");
    if (version.reply->major_version < 2 || (version.reply->major_version == 2 && version.reply->minor_version < 2)) {
        return makeError(X11ErrorCode::missingExtension, fmt::format("{} has no XInput 2.2", connection.shownName()));
    }
    // The request expects the mask words right behind the head; the 1 announces one 32-bit word.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, xiEventMask};
    if (auto error = check(c, xcb_input_xi_select_events_checked(c, connection.root(), 1, &mask.head))) {
        return makeError(X11ErrorCode::requestFailed,
                         fmt::format("{} refused the event selection", connection.shownName()), {error->error_code});
    }
    // No error from check() is not yet success: a lost connection brings none either.
    if (connection.hasFailed()) return connection.lostError();
    return xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
}

std::uint16_t rawEventType(const xcb_generic_event_t& event, std::uint8_t xinputOpcode) {
    // The top bit only marks events that came through SendEvent, so it is masked off before the
    // comparison.
    if ((event.response_type & 0x7f) != XCB_GE_GENERIC) return 0;
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if (generic.extension != xinputOpcode) return 0;
    switch (generic.event_type) {
    case XCB_INPUT_RAW_KEY_PRESS:
    case XCB_INPUT_RAW_KEY_RELEASE:
    case XCB_INPUT_RAW_BUTTON_PRESS:
    case XCB_INPUT_RAW_BUTTON_RELEASE:
    case XCB_INPUT_RAW_MOTION:
    case XCB_INPUT_RAW_TOUCH_BEGIN:
    case XCB_INPUT_RAW_TOUCH_UPDATE:
    case XCB_INPUT_RAW_TOUCH_END:
        return generic.event_type;
    default:
        return 0;
    }
}

} // namespace pravex::x11
