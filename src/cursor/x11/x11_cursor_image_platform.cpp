/*
 * Reads the cursor on screen and tracks which one it is, and loads the theme's arrow without using
 * the X connection. Both screen queries go through connection(), which opens on first use and
 * opens anew after a failure. A read notes the serial of its picture, notifications move that
 * serial on, and knownCursorIdentity() returns the newest, so a difference from the serial of a
 * picture already held means that a new read is due.
 */
#include "cursor/x11/x11_cursor_image_platform.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>

#include "base/log.hpp"
#include "x11/connection.hpp"
#include "x11/reply.hpp"

// Last: Xlib defines macros (Status, None) that clash with names above.
#include <X11/Xcursor/Xcursor.h>

namespace pravex::x11 {

X11CursorImagePlatform::X11CursorImagePlatform(std::string displayName) : displayName_(std::move(displayName)) {}

X11CursorImagePlatform::~X11CursorImagePlatform() = default;

Connection* X11CursorImagePlatform::connection() {
    if (connection_ && !connection_->hasFailed()) return connection_.get();
    connection_.reset();
    notificationsSelected_ = false;
    // Request sequences start over on a new connection. With an old stamp of 5000 kept, a reply to
    // request 20 would count as 4980 requests older and be ignored.
    serial_.reset();
    auto opened = Connection::open(displayName_);
    if (!opened) {
        // Each call tries to connect again, so the flag limits the log to one line until a
        // connection succeeds.
        if (!reportedFailure_) {
            reportedFailure_ = true;
            log::linef("[Sender] Cursor picture unavailable: {}", opened.error().description());
        }
        return nullptr;
    }
    xcb_connection_t* c = opened->get();
    if (!opened->hasExtension(xcb_xfixes_id)) {
        if (!reportedFailure_) {
            reportedFailure_ = true;
            log::linef("[Sender] Cursor picture unavailable: {} has no XFixes extension", opened->shownName());
        }
        return nullptr;
    }
    // XFixes answers nothing until the client announced its version; cursor
    // images and notifications need 2.
    auto version = waitReply(xcb_xfixes_query_version_reply, c, xcb_xfixes_query_version(c, 4, 0));
    if (!version.reply || version.reply->major_version < 2) {
        if (!reportedFailure_) {
            reportedFailure_ = true;
            log::linef("[Sender] Cursor picture unavailable: {} has no XFixes 2", opened->shownName());
        }
        return nullptr;
    }
    reportedFailure_ = false;
    connection_ = std::make_unique<Connection>(std::move(*opened));
    firstEvent_ = connection_->firstEvent(xcb_xfixes_id);
    // Without notifications every check reads the picture: slower, still right.
    notificationsSelected_ = !check(c, xcb_xfixes_select_cursor_input_checked(
                                           c, connection_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR));
    return connection_.get();
}

void X11CursorImagePlatform::drainNotifications() {
    xcb_connection_t* c = connection_->get();
    while (Event event{xcb_poll_for_event(c)}) {
        // The top bit only marks events sent by another client, and extension events are numbered
        // from a base the server assigns. With a base of 87, types 88 and 216 both pass.
        if ((event->response_type & 0x7f) != firstEvent_ + XCB_XFIXES_CURSOR_NOTIFY) continue;
        const auto* notify = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(event.get());
        // The full sequence is used because the event's plain sequence field has 16 bits and could
        // not be compared with a request cookie's 32.
        serial_.noteNotification(notify->cursor_serial, event->full_sequence);
    }
}

std::optional<std::uint64_t> X11CursorImagePlatform::knownCursorIdentity() {
    if (!connection() || !notificationsSelected_) return std::nullopt;
    drainNotifications();
    return serial_.serial();
}

std::optional<CursorImage> X11CursorImagePlatform::currentCursorImage() {
    Connection* connection = this->connection();
    if (!connection) return std::nullopt;
    xcb_connection_t* c = connection->get();
    const xcb_xfixes_get_cursor_image_cookie_t cookie = xcb_xfixes_get_cursor_image(c);
    auto answer = waitReply(xcb_xfixes_get_cursor_image_reply, c, cookie);
    if (!answer.reply) return std::nullopt;
    const auto& reply = *answer.reply;
    // Widened before multiplying, since the 16-bit sides would be multiplied as int and could
    // overflow. A 64 by 64 cursor needs at least 4096 pixels in the reply; an empty or short one
    // is unreadable and its serial is not noted.
    const std::size_t count = std::size_t{reply.width} * reply.height;
    const bool readable =
        count != 0 && static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(&reply)) >= count;
    // Notifications polled now may be older than this reply or newer: the
    // request sequence tells, so a change right after the read is kept.
    if (readable) serial_.noteReply(reply.cursor_serial, cookie.sequence);
    // After a reply to request 120 with serial 7, a notification at 119 changes nothing, but one
    // at 120 with serial 8 wins. The picture returned still carries 7, so the next identity check
    // shows the change.
    if (notificationsSelected_) drainNotifications();
    if (!readable) return std::nullopt;
    // Points into the reply, so the pixels are copied out before the reply is freed.
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(&reply);
    return CursorImage{reply.cursor_serial,
                       reply.width,
                       reply.height,
                       static_cast<double>(reply.xhot),
                       static_cast<double>(reply.yhot),
                       std::vector<std::uint32_t>(pixels, pixels + count)};
}

std::optional<CursorImage> X11CursorImagePlatform::arrowCursorImage(std::uint32_t sizePixels) {
    const char* theme = std::getenv("XCURSOR_THEME");
    if (!theme || !*theme) theme = "Adwaita";
    // Xcursor picks the nearest size the theme has, so the picture may differ from sizePixels.
    XcursorImage* image = XcursorLibraryLoadImage("left_ptr", theme, static_cast<int>(sizePixels));
    if (!image) {
        log::linef("[Sender] No arrow cursor in the cursor theme {}", theme);
        return std::nullopt;
    }
    // A theme picture has no server serial, hence the 0.
    CursorImage result{
        0,
        image->width,
        image->height,
        static_cast<double>(image->xhot),
        static_cast<double>(image->yhot),
        std::vector<std::uint32_t>(image->pixels, image->pixels + std::size_t{image->width} * image->height)};
    XcursorImageDestroy(image);
    if (result.premultipliedARGB.empty()) return std::nullopt;
    return result;
}

} // namespace pravex::x11
