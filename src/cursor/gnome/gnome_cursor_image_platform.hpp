#pragma once
// The cursor's picture on GNOME under Wayland: the latest picture of the
// pointer in our monitors' screen-cast streams (cursor metadata, RGBA
// premultiplied), taken from the monitor that shows the pointer, else the
// one that showed it last. Its identity is the monitor's ID and the
// picture's serial (gnome_pointer_geometry.hpp): knowing it needs no read.
// An empty picture (a client hid the pointer) is no picture: the appearance
// tracker keeps the one it has.
//
// The arrow comes from the cursor theme as on X11 (libXcursor reads the
// theme's files and needs no X server; $XCURSOR_THEME, else Adwaita):
// X11CursorImagePlatform's arrowCursorImage() is used from there.
//
// Threads: as CursorImagePlatform (one thread, the main queue); the
// registry is read under its own lock. Tests: tests/cursor/cursor_gnome_test.cpp.

#include <cstdint>
#include <memory>
#include <optional>

#include "cursor/cursor_image_platform.hpp"
#include "gnome/screen_cast_streams.hpp"

namespace pravex::x11 {
class X11CursorImagePlatform;
}

namespace pravex::gnome {

class GnomeCursorImagePlatform final : public CursorImagePlatform {
public:
    explicit GnomeCursorImagePlatform(std::shared_ptr<ScreenCastStreams> streams);
    ~GnomeCursorImagePlatform() override;

    std::optional<std::uint64_t> knownCursorIdentity() override;
    std::optional<CursorImage> currentCursorImage() override;
    std::optional<CursorImage> arrowCursorImage(std::uint32_t sizePixels) override;

private:
    std::shared_ptr<ScreenCastStreams> streams_;
    // The monitor whose picture was current at the last look.
    std::optional<std::uint32_t> lastShown_;
    // Reads the theme's arrow; opens no X connection for that.
    std::unique_ptr<x11::X11CursorImagePlatform> theme_;
};

} // namespace pravex::gnome
