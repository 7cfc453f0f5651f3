#pragma once
// What cursor appearance tracking needs of the system: the picture of the
// cursor on screen now, the theme's arrow, and, where the system can tell it
// cheaply, the identity of the cursor on screen without reading its picture.
// X11 backend: x11/x11_cursor_image_platform. Tests: tests/support/fake_cursor_image_platform.hpp.
//
// Sizes and hot spots are in the platform's pixels; the caller scales them
// to points. Threads: every call comes from the one thread that tracks the
// appearance (the main queue).

#include <cstdint>
#include <optional>
#include <vector>

namespace pravex {

struct CursorImage {
    // Identifies the cursor the picture was read from (X11: the cursor serial).
    std::uint64_t identity = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double hotSpotX = 0;
    double hotSpotY = 0;
    // width × height pixels, rows top down, 0xAARRGGBB with the colour
    // premultiplied by alpha (as X11 and the cursor themes hand them out).
    std::vector<std::uint32_t> premultipliedARGB;

    friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

class CursorImagePlatform {
public:
    virtual ~CursorImagePlatform() = default;

    // The identity of the cursor on screen when the platform knows it
    // without reading the picture (X11: from cursor-change notifications
    // since the last read); none when it cannot tell, and the caller reads.
    virtual std::optional<std::uint64_t> knownCursorIdentity() = 0;
    // The cursor on screen now; none when it cannot be read.
    virtual std::optional<CursorImage> currentCursorImage() = 0;
    // The theme's standard arrow at about sizePixels pixels; none when the
    // theme has none.
    virtual std::optional<CursorImage> arrowCursorImage(std::uint32_t sizePixels) = 0;
};

} // namespace pravex
