#pragma once
// The cursor's picture on X11: XFixes GetCursorImage for the cursor on
// screen (its serial is its identity), XFixes cursor notifications so that
// an unchanged serial needs no read, and the arrow ("left_ptr") of the
// cursor theme through libXcursor ($XCURSOR_THEME, else Adwaita).
//
// One connection, used only from the thread that calls (the main queue): it
// also reads the cursor notifications off that connection, without waiting,
// each time it is asked for the identity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cursor/cursor_image_platform.hpp"
#include "cursor/x11/cursor_serial_order.hpp"

namespace pravex::x11 {

class Connection;

class X11CursorImagePlatform final : public CursorImagePlatform {
public:
    // displayName as for Connection::open; empty means $DISPLAY.
    explicit X11CursorImagePlatform(std::string displayName);
    ~X11CursorImagePlatform() override;

    std::optional<std::uint64_t> knownCursorIdentity() override;
    std::optional<CursorImage> currentCursorImage() override;
    std::optional<CursorImage> arrowCursorImage(std::uint32_t sizePixels) override;

private:
    Connection* connection();
    void drainNotifications();

    std::string displayName_;
    std::unique_ptr<Connection> connection_;
    std::uint8_t firstEvent_ = 0;
    bool notificationsSelected_ = false;
    bool reportedFailure_ = false;
    // The newest serial read or announced; none until the first read.
    CursorSerialOrder serial_;
};

} // namespace pravex::x11
