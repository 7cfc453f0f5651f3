/*
 * Connects to an X server, picks the screen the display name asks for and words the errors that
 * later calls return. The constructor is private, so a new Connection comes from open() with its
 * screen already found. Later failures follow one convention: an X error means the server refused
 * the request, and no reply without an error means the connection is gone.
 */
#include "x11/connection.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "x11/x11_error.hpp"

namespace pravex::x11 {

std::string shownDisplayName(const std::string& displayName) {
    if (!displayName.empty()) return displayName;
    const char* env = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset.
    return env && *env ? env : "(DISPLAY not set)";
}

Result<Connection> Connection::open(const std::string& displayName) {
    std::string shown = shownDisplayName(displayName);
    int screenNumber = 0;
    // xcb_connect never returns null: a failed connection is an object in
    // the error state, which must still be disconnected.
    std::unique_ptr<xcb_connection_t, Disconnect> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
    if (int error = xcb_connection_has_error(connection.get())) {
        return makeError(X11ErrorCode::cannotConnect,
                         fmt::format("Cannot connect to the X server on display {} (xcb error {})", shown, error));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // Screens form a list that can only be walked: ":0.1" sets screenNumber to 1 and takes one
    // step. The walk stops when rem reaches 0, which the check below reports as a missing screen.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0) {
        return makeError(X11ErrorCode::noScreen,
                         fmt::format("The X server on display {} has no screen {}", shown, screenNumber),
                         {screenNumber});
    }
    // Moving the pointer leaves the xcb object where it is, so it.data, which lies in its setup
    // data, stays valid.
    return Connection(std::move(connection), it.data, std::move(shown));
}

Error Connection::lostError() const {
    return makeError(X11ErrorCode::connectionLost,
                     fmt::format("The connection to the X server on display {} was lost", shownName_));
}

Error Connection::requestError(const RequestError& error, std::string_view what) const {
    if (!error) return lostError();
    return makeError(
        X11ErrorCode::requestFailed,
        fmt::format("The X server on display {} refused to {} (X error {})", shownName_, what, error->error_code),
        {error->error_code});
}

bool Connection::hasExtension(xcb_extension_t& extension) const {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_.get(), &extension);
    // The data is null when the connection has failed, so false alone does not prove that the
    // server lacks the extension; hasFailed() tells the two apart.
    return data && data->present;
}

std::uint8_t Connection::firstEvent(xcb_extension_t& extension) const {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_.get(), &extension);
    return data && data->present ? data->first_event : 0;
}

Result<ScreenSize> Connection::currentScreenSize() const {
    auto geometry = waitReply(xcb_get_geometry_reply, get(), xcb_get_geometry(get(), root()));
    if (!geometry.reply) {
        if (!geometry.error) return lostError();
        return makeError(X11ErrorCode::requestFailed,
                         fmt::format("The X server on display {} did not give its screen size (X error {})", shownName_,
                                     geometry.error->error_code),
                         {geometry.error->error_code});
    }
    return ScreenSize{geometry.reply->width, geometry.reply->height};
}

} // namespace pravex::x11
