/*
 * Asks the X server for the atom of a screen's name and gives nothing as soon as a step has no
 * answer.
 */
#include "app/qt/screen_display_id.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include <QGuiApplication>
#include <QScreen>

namespace pravex {

std::optional<std::uint32_t> x11ScreenDisplayID(const QScreen* screen) {
    if (!screen || !qGuiApp) return std::nullopt;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const QByteArray name = screen->name().toUtf8();
    if (name.isEmpty()) return std::nullopt;
    // only_if_exists: asking must not leave an atom behind for a name no
    // monitor has.
    const auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.constData());
    // Waits for the server's answer, which is null on failure. xcb allocates replies with malloc
    // and leaves them to the caller, so std::free releases this one on each return.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
    return reply->atom;
}

} // namespace pravex
